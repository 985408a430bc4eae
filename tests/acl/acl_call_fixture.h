// A fixture for tests of TARN.Ondel.ACL through `tarn-webapi call`: two
// accounts of the test's own for the entries it writes, and alice's folder
// docs (dir_/docs) that the test's configuration shares.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "own_accounts.h"
#include "test_support.h"

namespace tarntest {

template <typename Base>
class AclCallTest : public Base {
 protected:
  // Makes the accounts acl1 and acl2 (removed when the test ends) and the
  // docs folder; alice_ found before.
  void MakeAccountsAndDocs(const std::string& acl1, const std::string& acl2) {
    acl1_ = acl1;
    acl2_ = acl2;
    accounts_.reset(new OwnAccounts({acl1_, acl2_}));
    ASSERT_TRUE(accounts_->made());
    ASSERT_EQ(mkdir(docs().c_str(), 0755), 0);
    ASSERT_EQ(chown(docs().c_str(), alice_.uid, alice_.gid), 0);
  }

  std::string docs() const { return dir_ / "docs"; }

  CallResult Acl(const std::string& user, const std::string& method, const std::vector<std::string>& fields) {
    std::vector<std::string> request = {"TARN.Ondel.ACL", "1", method};
    request.insert(request.end(), fields.begin(), fields.end());
    return Call(config_, user, request);
  }

  TempDir dir_;
  std::string acl1_;
  std::string acl2_;
  std::unique_ptr<OwnAccounts> accounts_;
  std::string config_;
  TestUser alice_;
  TestUser admin_;
};

}  // namespace tarntest
