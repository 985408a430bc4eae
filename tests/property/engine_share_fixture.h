// A fixture for tests of the change engine as root on a share of their own:
// dir_/share (share "t" of the configuration) and a folder beside it,
// dir_/outside, for links that leave the share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "checked_item.h"
#include "ondel/property_value.h"
#include "tarn/conf.h"
#include "test_support.h"

namespace tarntest {

// A folder of exactly mode (whatever the umask).
inline void MakeDir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  chmod(path.c_str(), mode);
}

class EngineShareTest : public ::testing::Test {
 protected:
  // Skips without root. A test's own SetUp that calls it first returns
  // when IsSkipped().
  void SetUp() override {
    TARN_REQUIRE_ROOT();
    share_ = dir_ / "share";
    MakeDir(share_);
    MakeDir(dir_ / "outside");
    TarnConfSetPath(WriteTestConfig(dir_, "[share t]\npath = " + share_ + "\n"));
  }

  // The record for item path, resolved and filled as the checks and the
  // driver do.
  Ondel::PropertyValue Item(const std::string& path) { return item_.Record(path, request_); }

  TempDir dir_;
  std::string share_;
  CheckedItem item_;
  Ondel::PropertyValue request_;
  unsigned int workers_ = 1;
};

}  // namespace tarntest
