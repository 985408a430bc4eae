// Accounts a test makes for itself and removes again, for the ACL tests.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace tarntest {

// Accounts of a test's own (ctest runs a program's tests at once), members
// of the staff group, removed again however the test ends.
class OwnAccounts {
 public:
  explicit OwnAccounts(const std::vector<std::string>& names) : names_(names) {
    for (const std::string& name : names_) {
      tarntest::RunAccountTool({"/usr/sbin/userdel", name});
      made_ = tarntest::RunAccountTool({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin",
                                        "-G", tarntest::kStaffGroup, name})
                      .exitCode == 0 &&
              made_;
    }
  }
  ~OwnAccounts() {
    for (const std::string& name : names_) tarntest::RunAccountTool({"/usr/sbin/userdel", name});
  }
  bool made() const { return made_; }

 private:
  std::vector<std::string> names_;
  bool made_ = true;
};

}  // namespace tarntest
