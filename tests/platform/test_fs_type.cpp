// File-system types from statfs and from the mount table, on this machine's
// real mounts and on small mounts the test makes as root.
#include <sys/stat.h>

#include "scratch_mount.h"
#include "tarn/error.h"
#include "tarn/fs.h"
#include "test_support.h"

namespace {

using tarntest::ScratchMount;

// Compares two ways to a file-system type: TARNGetFSType asks about a path that exists, and
// TARNFSIsInMountTable finds the mount a path lies on, even when its last parts are missing. Real
// mounts come first, then scratch mounts with awkward names, links and relative paths. The pure
// helpers for mount names and table text are tested on fixed strings, so their cases need no root.
// The last test turns to the allocated size of files.
TEST(FSType, StatfsAndTheMountTableAgreeOnThisMachine) {
  tarntest::TempDir dir;
  const std::string missing = dir / "not/there/yet";
  EXPECT_EQ(TARNGetFSType("/proc/self", 0), TARN_FSTYPE_PSEUDO);
  EXPECT_EQ(TARNGetFSType("/sys", 0), TARN_FSTYPE_PSEUDO);
  for (const std::string& path : {std::string("/proc/self"), std::string("/sys"), std::string("/"), dir.path()}) {
    SCOPED_TRACE(path);
    const int type = TARNGetFSType(path.c_str(), 0);
    EXPECT_GE(type, 0);
    EXPECT_EQ(TARNFSIsInMountTable(path.c_str()), type) << "magic and mount name tell the same type";
  }
  EXPECT_EQ(TARNFSIsInMountTable(missing.c_str()), TARNGetFSType(dir.path().c_str(), 0))
      << "a missing path lies on the mount of the part that exists";
}

TEST(FSType, FailuresAreNegativeWithThePlatformError) {
  // Cleared first, so the error read below must come from this failing call.
  TARN_ERROR_SET(TARN_ERR_NONE);
  EXPECT_LT(TARNGetFSType("/no/such/path", 0), 0);
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_NOT_FOUND);
  EXPECT_NE(std::string(QLIBCErrorGetFile()).find("fs_type.cpp"), std::string::npos);
  EXPECT_GT(QLIBCErrorGetLine(), 0);
  // The path exists, so it is the second argument that is refused, with a different error from
  // that of a missing path.
  EXPECT_LT(TARNGetFSType("/", 1), 0);
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_INVALID);
  EXPECT_EQ(TARNFSIsInMountTable(""), -1);
  EXPECT_EQ(TARNFSIsInMountTable(nullptr), -1);
}

TEST(FSType, ScratchMountsAreFoundByTypeAndByMountPoint) {
  TARN_REQUIRE_ROOT();
  tarntest::TempDir dir;
  // The kernel escapes space and tab in the mount table; the lookup must
  // decode them to match.
  const std::string memory = dir / "in memory\tfs";
  const std::string plain = dir / "plain";
  ScratchMount tmpfs(memory, "tmpfs");
  ScratchMount ramfs(plain, "ramfs");
  if (!tmpfs.mounted() || !ramfs.mounted()) GTEST_SKIP() << "this machine refuses mounts";
  // This folder's name is the part of the tmpfs mount's name before the tab. It lies on the
  // parent's file system, so a lookup that stopped reading at the tab would give it the wrong
  // type.
  mkdir((dir / "in memory").c_str(), 0755);

  EXPECT_EQ(TARNGetFSType(memory.c_str(), 0), TARN_FSTYPE_TMPFS);
  EXPECT_EQ(TARNFSIsInMountTable((memory + "/missing/file").c_str()), TARN_FSTYPE_TMPFS);
  EXPECT_EQ(TARNGetFSType(plain.c_str(), 0), TARN_FSTYPE_NO_ACL);
  // Neither x nor y exists, yet the dots must be worked out: the path comes down to y directly
  // under the mount.
  EXPECT_EQ(TARNFSIsInMountTable((plain + "/./x/../y").c_str()), TARN_FSTYPE_NO_ACL);
  const int below = TARNGetFSType(dir.path().c_str(), 0);
  EXPECT_EQ(TARNFSIsInMountTable((dir / "in memory").c_str()), below) << "a name that only begins like a mount";
  EXPECT_EQ(TARNFSIsInMountTable((dir / "plainer").c_str()), below);

  // Through a link and from a relative path: the resolved location counts.
  ASSERT_EQ(symlink(plain.c_str(), (dir / "link").c_str()), 0);
  // Compared as written, this path would match the mount holding the temporary directory. The link
  // has to be resolved first, although "new" does not exist.
  EXPECT_EQ(TARNFSIsInMountTable((dir / "link/new").c_str()), TARN_FSTYPE_NO_ACL);
  const std::string cwd = tarntest::Run({"/bin/pwd"}).out;
  ASSERT_EQ(chdir(plain.c_str()), 0);
  EXPECT_EQ(TARNFSIsInMountTable("relative/file"), TARN_FSTYPE_NO_ACL);
  // Leaves the mount again, since a working directory inside it would keep it busy. The output of
  // pwd ends in a newline, which is cut off.
  ASSERT_EQ(chdir(cwd.substr(0, cwd.find('\n')).c_str()), 0);
}

TEST(FSType, RemoteAndImageClasses) {
  // The range starts at -1, the value a failed mount-table lookup returns, so callers may pass
  // such a result on unchecked. FUSE counts as remote, and that takes in fuseblk, which maps to
  // the same type below.
  for (int type = -1; type <= 20; ++type) {
    SCOPED_TRACE(type);
    const bool remote =
        type == TARN_FSTYPE_NFS || type == TARN_FSTYPE_SMB || type == TARN_FSTYPE_NETWORK || type == TARN_FSTYPE_FUSE;
    const bool image = type == TARN_FSTYPE_ISO9660 || type == TARN_FSTYPE_UDF || type == TARN_FSTYPE_SQUASHFS ||
                       type == TARN_FSTYPE_EROFS;
    EXPECT_EQ(TARNFSIsRemoteFS(type), remote ? 1 : 0);
    EXPECT_EQ(TARNFSIsImageFS(type), image ? 1 : 0);
  }
}

TEST(FSType, MountNamesMapToTypes) {
  // A subtype needs at least one character after "fuse.", and other names that merely begin with
  // "fuse" are not accepted: "fuse.sshfs" maps to FUSE, "fuse." and "fusefoo" do not.
  const std::pair<const char*, int> cases[] = {
      {"ext4", TARN_FSTYPE_EXT},          {"nfs4", TARN_FSTYPE_NFS},        {"smb3", TARN_FSTYPE_SMB},
      {"fuse", TARN_FSTYPE_FUSE},         {"fuse.sshfs", TARN_FSTYPE_FUSE}, {"fuseblk", TARN_FSTYPE_FUSE},
      {"fuse.", TARN_FSTYPE_UNKNOWN},     {"fusefoo", TARN_FSTYPE_UNKNOWN}, {"vfat", TARN_FSTYPE_NO_ACL},
      {"squashfs", TARN_FSTYPE_SQUASHFS}, {"efivarfs", TARN_FSTYPE_SYSTEM}, {"", TARN_FSTYPE_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(TarnFSTypeFromMountName(c.first), c.second) << c.first;
}

// Mount points of a recorded table: a user-space mount with a local disk
// mounted inside it, an escaped name, and two mounts stacked on one point.
const char kMountInfo[] =
    "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 21 0:40 / /mnt/remote rw,nosuid - fuse.sshfs host:/ rw,user_id=0\n"
    "31 30 8:17 / /mnt/remote/inner rw - xfs /dev/sdb1 rw\n"
    "32 21 0:41 / /mnt/a\\040b rw shared:5 master:2 - nfs4 srv:/x rw\n"
    "33 21 8:33 / /srv rw - ext4 /dev/sdc1 rw\n"
    "34 33 7:0 / /srv rw - squashfs /dev/loop0 ro\n"
    "garbage line\n"
    "35 21 0:42 / /broken rw no-separator-here\n";

TEST(FSType, MountTableLookupTakesTheLongestWholeComponentPrefix) {
  // "/mnt/remoteX" falls back to the root because the prefix ends inside a component. The \040 in
  // the table stands for a space, so a path spelled with the backslash does not match that row. Of
  // the two rows for /srv the later one wins, being mounted on top. The /broken row lacks the " -
  // " separator and is passed over, which leaves the root's ext4.
  const std::pair<const char*, int> cases[] = {
      {"/", TARN_FSTYPE_EXT},
      {"/home/u/f", TARN_FSTYPE_EXT},
      {"/mnt/remote", TARN_FSTYPE_FUSE},
      {"/mnt/remote/x/y", TARN_FSTYPE_FUSE},
      {"/mnt/remote/inner/y", TARN_FSTYPE_XFS},
      {"/mnt/remoteX", TARN_FSTYPE_EXT},
      {"/mnt/a b/c", TARN_FSTYPE_NFS},
      {"/mnt/a\\040b/c", TARN_FSTYPE_EXT},
      {"/srv/f", TARN_FSTYPE_SQUASHFS},
      {"/broken/f", TARN_FSTYPE_EXT},
  };
  for (const auto& c : cases) EXPECT_EQ(TarnMountTableLookup(kMountInfo, c.first), c.second) << c.first;
  EXPECT_EQ(TarnMountTableLookup("", "/x"), -1);
  // Without a row for the root, a path can lie under no listed mount, and the answer is -1.
  EXPECT_EQ(TarnMountTableLookup("30 21 0:40 / /mnt rw - ext4 a rw\n", "/other"), -1);
}

TEST(CompressedSize, AllocatedBytesOfRegularFilesOnly) {
  tarntest::TempDir dir;
  const std::string file = dir / "f";
  tarntest::WriteFile(file, std::string(10000, 'x'));
  ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);
  struct stat status;
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  for (const std::string& path : {file, dir / "link"}) {
    // Starts at 1, which is no multiple of 512, so an output left unwritten cannot pass.
    uint64_t size = 1;
    ASSERT_EQ(TARNFSGetComprSize(path.c_str(), &size), 0) << path;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 24 of them make
    // 12288 bytes for a file of 10000. The link gives the same figure, since it is followed to its
    // file.
    EXPECT_EQ(size, static_cast<uint64_t>(status.st_blocks) * 512u);
  }
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The error tells an existing object that is not a regular file from a path where nothing is
  // found.
  const std::pair<std::string, int> failures[] = {
      {dir.path(), TARN_ERR_NO_COMPRESSED_SIZE},
      {dir / "fifo", TARN_ERR_NO_COMPRESSED_SIZE},
      {"/dev/null", TARN_ERR_NO_COMPRESSED_SIZE},
      {dir / "missing", TARN_ERR_NOT_FOUND},
      {"", TARN_ERR_NOT_FOUND},
  };
  for (const auto& f : failures) {
    uint64_t size = 0;
    EXPECT_LT(TARNFSGetComprSize(f.first.c_str(), &size), 0) << f.first;
    EXPECT_EQ(QLIBCErrGet(), f.second) << f.first;
  }
}

}  // namespace
