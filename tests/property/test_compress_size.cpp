// "TARN.Ondel.Property.CompressSize" "get" end to end through
// `tarn-webapi call`, on real sparse and preallocated files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cinttypes>

#include "tarn/users.h"
#include "test_support.h"

namespace {

using tarntest::Call;
using tarntest::CallResult;

const char kCompressSize[] = "TARN.Ondel.Property.CompressSize";
constexpr uint64_t kGiB = 1ull << 30;

// Each test gets its own temporary folder and configuration, and compares the tool's answer with
// what stat reports for the same file.
class CompressSizeQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = tarntest::WriteTestConfig(dir_);
    self_ = TarnProcessUserName();  // not $USER: CI may not set it
    // A skip raised here also keeps the test body from running.
    if (self_.empty()) GTEST_SKIP() << "no user name";
  }
  CallResult Size(const std::string& file, const std::string& user = "") {
    return Call(config_, user.empty() ? self_ : user, {kCompressSize, "1", "get", "file=" + file});
  }
  // st_blocks counts units of 512 bytes whatever the block size of the file system. The result is
  // text because the reply carries diskSize as a quoted string.
  static std::string Allocated(const std::string& path) {
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return std::to_string(static_cast<uint64_t>(status.st_blocks) * 512u);
  }
  // Counts the blocks open to unprivileged users, and widens before multiplying so that the
  // product cannot overflow 32 bits. A failed statvfs counts as no room.
  bool Room(uint64_t bytes) const {
    struct statvfs fs;
    return statvfs(dir_.path().c_str(), &fs) == 0 && static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize > bytes;
  }
  tarntest::TempDir dir_;
  std::string config_;
  std::string self_;
};

TEST_F(CompressSizeQuery, SparseFileReportsOnlyWhatItAllocated) {
  const std::string file = dir_ / "sparse";
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // This sets the length to 5 GiB without writing data; the one block written at 2 GiB leaves
  // holes on both sides, so length and allocation differ widely.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(5 * kGiB)), 0);
  const std::string block(4096, 'x');
  ASSERT_EQ(pwrite(fd, block.data(), block.size(), static_cast<off_t>(2 * kGiB)), 4096);
  close(fd);
  // Measured rather than fixed at 4096, because file systems allocate in units of different sizes.
  const std::string expected = Allocated(file);
  ASSERT_LT(std::stoull(expected), kGiB) << "the file system kept the file sparse";
  const CallResult r = Size(file);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"success\":true,\"data\":{\"diskSize\":\"" + expected + "\"}}\n");
  EXPECT_NE(expected, "0");
}

TEST_F(CompressSizeQuery, SizesPast32BitsKeepEveryDigit) {
  // This is 4294979584 bytes; cut to 32 bits it would read 12288.
  const uint64_t bytes = 4 * kGiB + 3 * 4096;
  if (!Room(bytes + kGiB)) GTEST_SKIP() << "needs 5 GiB free in " << dir_.path();
  const std::string file = dir_ / "big";
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // posix_fallocate returns the error number instead of setting errno, so the result is kept and
  // the descriptor closed before any skip or failure.
  const int allocated = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  close(fd);
  if (allocated == EOPNOTSUPP) GTEST_SKIP() << "no preallocation here";
  ASSERT_EQ(allocated, 0);
  const std::string expected = Allocated(file);
  ASSERT_GE(std::stoull(expected), bytes);
  EXPECT_EQ(Size(file).reply["data"]["diskSize"], expected);
  unlink(file.c_str());
}

// An empty file is a success with size 0, while a folder is refused with 422. An empty path gets
// the same 401 as a missing one.
TEST_F(CompressSizeQuery, EmptyFileFolderAndMissingPaths) {
  tarntest::WriteFile(dir_ / "empty", "");
  const std::pair<std::string, std::string> cases[] = {
      {dir_ / "empty", "{\"success\":true,\"data\":{\"diskSize\":\"0\"}}\n"},
      {dir_.path(), "{\"success\":false,\"error\":{\"code\":422}}\n"},
      {dir_ / "missing", "{\"success\":false,\"error\":{\"code\":401}}\n"},
      {"", "{\"success\":false,\"error\":{\"code\":401}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Size(c.first).out, c.second) << c.first;
}

}  // namespace
