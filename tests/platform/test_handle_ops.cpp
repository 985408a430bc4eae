// The handle operations on real files: nothing follows a link, and a bind
// mount is told apart from its source.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarn/folder_entries.h"
#include "tarn/handle_ops.h"
#include "tarn/owned_fd.h"
#include "test_support.h"

namespace {

class HandleOps : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_ / "folder").c_str(), 0755);
    tarntest::WriteFile(dir_ / "file", "", 0600);
    symlink((dir_ / "file").c_str(), (dir_ / "to-file").c_str());
    symlink((dir_ / "folder").c_str(), (dir_ / "to-folder").c_str());
    top_.reset(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top_.valid());
  }

  mode_t ModeOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(lstat((dir_ / name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  tarntest::TempDir dir_;
  TarnOwnedFd top_;
};

TEST_F(HandleOps, NoOperationFollowsALink) {
  errno = 0;
  EXPECT_EQ(TarnChangeModeAt(top_.get(), "to-file", 0666), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(ModeOf("file"), 0600u);
  EXPECT_EQ(TarnOpenFolderAt(top_.get(), "to-folder"), -1);
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;

  TarnEntryStatus link{};
  ASSERT_EQ(TarnStatusAt(top_.get(), "to-file", &link), 0);
  EXPECT_TRUE(S_ISLNK(link.mode));
  // An entry's O_PATH handle is the link itself; through it the link's own
  // status is read, and its target is not changed.
  const TarnOwnedFd entry(TarnOpenEntryAt(top_.get(), "to-file"));
  ASSERT_TRUE(entry.valid());
  ASSERT_EQ(TarnStatusAt(entry.get(), nullptr, &link), 0);
  EXPECT_TRUE(S_ISLNK(link.mode));
}

TEST_F(HandleOps, AHandleChangesTheObjectItWasOpenedOnEvenAfterARename) {
  const TarnOwnedFd held(TarnOpenEntryAt(top_.get(), "file"));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(rename((dir_ / "file").c_str(), (dir_ / "moved").c_str()), 0);
  tarntest::WriteFile(dir_ / "file", "", 0600);
  ASSERT_EQ(TarnChangeModeAt(held.get(), nullptr, 0640), 0);
  EXPECT_EQ(ModeOf("moved"), 0640u);
  EXPECT_EQ(ModeOf("file"), 0600u);
  EXPECT_EQ(TarnChangeOwnerAt(held.get(), nullptr, getuid(), getgid()), 0);
}

// A thread with a descriptor table of its own (an undo's worker) reopens
// its own handle for reading, not the one of that number in the process's
// first table.
TEST_F(HandleOps, AThreadWithATableOfItsOwnReadsTheFolderOfItsOwnHandle) {
  const TarnOwnedFd file(TarnOpenEntryAt(top_.get(), "file"));
  ASSERT_TRUE(file.valid());
  bool listed = false;
  std::thread worker([&] {
    ASSERT_EQ(unshare(CLONE_FILES), 0);
    // The lowest free number in this table: the file's, in the other.
    close(file.get());
    const TarnOwnedFd folder(TarnOpenEntryAt(top_.get(), "folder"));
    ASSERT_EQ(folder.get(), file.get());
    const TarnOwnedFd reading(TarnFolderOpenForReading(folder.get()));
    ASSERT_GE(reading.get(), 0) << "reopened through the first table's file";
    struct stat opened {
    }, expected{};
    ASSERT_EQ(fstat(reading.get(), &opened), 0);
    ASSERT_EQ(stat((dir_ / "folder").c_str(), &expected), 0);
    listed = opened.st_ino == expected.st_ino;
  });
  worker.join();
  EXPECT_TRUE(listed);
}

TEST_F(HandleOps, TheListingLeavesOutDotsAndMarksLinks) {
  TarnFolderReader reader(TarnOpenFolderAt(top_.get(), nullptr));
  ASSERT_TRUE(reader.ok());
  std::set<std::string> names, links;
  bool isLink = false;
  for (const char* name; (name = reader.Next(&isLink)) != nullptr;) {
    names.insert(name);
    if (isLink) links.insert(name);
  }
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(names, (std::set<std::string>{"folder", "file", "to-file", "to-folder"}));
  EXPECT_EQ(links, (std::set<std::string>{"to-file", "to-folder"}));
}

TEST_F(HandleOps, ABindMountHasTheDeviceOfItsSourceButAMountOfItsOwn) {
  TARN_REQUIRE_ROOT();
  mkdir((dir_ / "bound").c_str(), 0755);
  ASSERT_EQ(mount((dir_ / "folder").c_str(), (dir_ / "bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  TarnEntryStatus source{}, bound{};
  const int a = TarnStatusAt(top_.get(), "folder", &source);
  const int b = TarnStatusAt(top_.get(), "bound", &bound);
  umount2((dir_ / "bound").c_str(), MNT_DETACH);
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 0);
  ASSERT_TRUE(source.hasMountId && bound.hasMountId) << "the kernel gives mount ids since 5.8";
  EXPECT_EQ(source.device, bound.device);
  EXPECT_NE(source.mountId, bound.mountId);
}

}  // namespace

// What the kernel says the descriptor table holds now (FDSize).
static long DescriptorTableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

TEST(ReserveDescriptors, TheTableHoldsAsManyAsAskedAndNoDescriptorIsLeftOpen) {
  TarnRaiseOpenFileLimit();
  const int probe = open("/", O_PATH | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  const long before = DescriptorTableSize();
  ASSERT_GT(before, 0);
  const int asked = static_cast<int>(before) * 4;
  TarnReserveDescriptors(probe, asked);
  EXPECT_GE(DescriptorTableSize(), asked);
  // The descriptor that grew it is closed again.
  EXPECT_EQ(fcntl(asked - 1, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  close(probe);
}

// Runs of held descriptors are closed, and nothing between or beside them:
// a descriptor the caller did not pass stays open whatever its number.
TEST(CloseHandles, ClosesExactlyTheDescriptorsGivenInAnyOrder) {
  std::vector<int> opened;
  for (int i = 0; i < 8; ++i) opened.push_back(open("/", O_PATH | O_CLOEXEC));
  for (int fd : opened) ASSERT_GE(fd, 0);
  // Two runs and a single one, out of order; opened[3] and opened[6] kept.
  std::vector<int> given = {opened[5], opened[0], opened[7], opened[2], opened[1], opened[4]};
  TarnCloseHandles(given.data(), given.size());
  for (int i = 0; i < 8; ++i) {
    const bool kept = i == 3 || i == 6;
    EXPECT_EQ(fcntl(opened[i], F_GETFD) != -1, kept) << "descriptor " << i;
  }
  close(opened[3]);
  close(opened[6]);
  TarnCloseHandles(nullptr, 0);
}

TEST(KeepsModesAsWritten, LocalFileSystemsOfPosixModesOnly) {
  TARN_REQUIRE_ROOT();
  tarntest::TempDir dir;
  const std::string scratch = dir / "tmpfs";
  mkdir(scratch.c_str(), 0755);
  ASSERT_EQ(mount("none", scratch.c_str(), "tmpfs", 0, "mode=0755"), 0);
  const struct {
    std::string path;
    int kept;
  } cases[] = {{scratch, 1}, {"/proc", 0}, {"/sys", 0}};
  for (const auto& c : cases) {
    const TarnOwnedFd fd(open(c.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << c.path;
    EXPECT_EQ(TarnKeepsModesAsWritten(fd.get()), c.kept) << c.path;
  }
  umount2(scratch.c_str(), MNT_DETACH);
  EXPECT_EQ(TarnKeepsModesAsWritten(-1), 0);
}
