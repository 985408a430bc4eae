// A fixture for tests that act as the three fixture accounts (alice, bob
// and admin) on a share folder of their own: dir_/data, mode 0755.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"

namespace tarntest {

class ThreeAccountsTest : public ::testing::Test {
 protected:
  // Skips without root or one of the accounts. A test's own SetUp calls it
  // first and returns when IsSkipped().
  void SetUp() override {
    if (!FindTestAccounts({{kAlice, &alice_}, {kBob, &bob_}, {kAdmin, &admin_}})) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    share_ = dir_ / "data";
    mkdir(share_.c_str(), 0755);
  }

  TempDir dir_;
  TestUser alice_, bob_, admin_;
  std::string share_;
};

}  // namespace tarntest
