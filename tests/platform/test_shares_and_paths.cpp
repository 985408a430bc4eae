// Shares, folder records and the path check on a real tree:
//
//   root/data          share "data"   (rw alice, ro @tarn_t_staff, deny bob)
//   root/data2         share "data2"  (read-only, encrypted, acl)
//   root/homes/<user>  home folders
//   root/outside       no share
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tarn/accounts.h"
#include "tarn/conf.h"
#include "tarn/dornlib.h"
#include "tarn/error.h"
#include "tarn/notify.h"
#include "tarn/path.h"
#include "tarn/share.h"
#include "tarn/strings.h"
#include "tarn/vfs.h"
#include "test_support.h"

namespace {

// Builds a small tree, loads a configuration that names parts of it as shares, and checks how
// names and paths are resolved against it. The folders and links are made before TarnConfSetPath,
// because a share's root is resolved when the configuration is loaded. Some tests start from the
// request form ("/data/docs"), others from real paths, and refusals are read from the error code
// right after the call. The tests after the fixture's cover account records, string splitting,
// display escaping and change notices; of these only the last loads a configuration, which
// replaces the current one for the whole process.
class Shares : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string r = dir_.path();
    // Parents stand before their children in the list, as mkdir makes one level at a time.
    for (const char* folder :
         {"data", "data/docs", "data/.tarn-meta", "data2", "homes", "homes/tarn_t_alice", "outside", "remote"}) {
      mkdir((dir_ / folder).c_str(), 0755);
    }
    tarntest::WriteFile(dir_ / "data/docs/a.txt", "a");
    tarntest::WriteFile(dir_ / "outside/secret", "s");
    // Three kinds of link: an absolute one out of the share, a relative one that stays inside, and
    // one that leaves through "..". A relative target counts from the link's own folder, so
    // ../outside/secret in data means root/outside/secret.
    symlink((r + "/outside").c_str(), (dir_ / "data/escape").c_str());
    symlink("docs/a.txt", (dir_ / "data/inside").c_str());
    symlink("../outside/secret", (dir_ / "data/dotdot-link").c_str());
    // The path of data2 ends in a slash on purpose; the share record must come out without it.
    const std::string config =
        tarntest::WriteTestConfig(dir_, "[share data]\npath = " + r +
                                            "/data\nrw = tarn_t_alice\nro = @tarn_t_staff, tarn_t_admin\n"
                                            "deny = tarn_t_bob\n\n[share data2]\npath = " +
                                            r +
                                            "/data2/\nread_only = yes\nencrypted = yes\n"
                                            "acl = yes\n\n[homes]\npath = " +
                                            r + "/homes\n\n[vshare cloud]\npath = " + r +
                                            "/remote\n"
                                            "uri = dav://example.invalid/files\n");
    TarnConfSetPath(config);
  }
  tarntest::TempDir dir_;
};

TEST_F(Shares, ShareRecordsCarryTheirSettings) {
  TarnShare* share = nullptr;
  ASSERT_EQ(TARNShareGet("data2", &share), 0);
  // Starts at a value no getter should report, so one that returned 0 without writing would be
  // noticed.
  int value = -1;
  EXPECT_EQ(QLIBShareIsEncryptedGet(share, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(QLIBShareIsReadOnlyGet(share, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(QLIBShareACLStatusGet(share, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(share->path, dir_ / "data2") << "trailing slash dropped";
  // A successful get leaves the record with the caller, who frees it before the pointer is used
  // for the next one.
  TARNShareFree(share);

  ASSERT_EQ(TARNShareGet("data", &share), 0);
  EXPECT_EQ(QLIBShareIsReadOnlyGet(share, &value), 0);
  EXPECT_EQ(value, 0);
  TARNShareFree(share);

  EXPECT_LT(TARNShareGet("nosuch", &share), 0);
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_NOT_FOUND);
  // The pointer still held the address of the freed record before the failed call, so null shows
  // that a failure resets it.
  EXPECT_EQ(share, nullptr);
  EXPECT_LT(QLIBShareIsReadOnlyGet(nullptr, &value), 0);
}

TEST_F(Shares, FolderRecordsOfTheRequestForm) {
  PathInfo info;
  // Success is a nonzero result here, the reverse of the share calls above. The trailing slash is
  // dropped, and realPath equals realRoot, a slash and relativePath.
  ASSERT_NE(PathInfoFactory::create("tarn_t_alice", "/data/docs/", info), 0);
  EXPECT_EQ(info.requestPath, "/data/docs");
  EXPECT_EQ(info.shareRoot, "/data");
  EXPECT_EQ(info.realPath, dir_ / "data/docs");
  EXPECT_EQ(info.shareName, "data");
  EXPECT_EQ(info.realRoot, dir_ / "data");
  EXPECT_EQ(info.relativePath, "docs");
  EXPECT_EQ(info.kind, "share");

  // The same request folder leads to a different place for each user: the home root from the
  // configuration with the user's name added.
  ASSERT_NE(PathInfoFactory::create("tarn_t_alice", "/home", info), 0);
  EXPECT_EQ(info.realPath, dir_ / "homes/tarn_t_alice");
  EXPECT_EQ(info.shareName, "home");
  EXPECT_EQ(info.kind, "home");

  ASSERT_NE(PathInfoFactory::create("tarn_t_alice", "/cloud", info), 0);
  EXPECT_EQ(info.kind, "vshare");

  // A regular file counts as not found because a folder is asked for. "/data/../outside" exists on
  // disk and is still refused, with the access error, and a name without a leading slash or
  // without any share is invalid.
  const struct {
    const char* folder;
    int error;
  } refused[] = {
      {"/nosuch/x", TARN_ERR_NOT_FOUND},
      {"/data/missing", TARN_ERR_NOT_FOUND},
      {"/data/docs/a.txt", TARN_ERR_NOT_FOUND},
      {"/data/../outside", TARN_ERR_ACCESS},
      {"/data/escape", TARN_ERR_ACCESS},
      {"data", TARN_ERR_INVALID},
      {"/", TARN_ERR_INVALID},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(PathInfoFactory::create("tarn_t_alice", c.folder, info), 0);
    EXPECT_EQ(QLIBCErrGet(), c.error);
  }
  // SetUp makes a home folder for alice only.
  EXPECT_EQ(PathInfoFactory::create("tarn_t_bob", "/home", info), 0) << "bob has no home folder";
}

TEST_F(Shares, PathCheckKeepsEveryItemInsideItsShare) {
  const std::string r = dir_.path();
  const struct {
    std::string path;
    int error;  // 0: accepted
  } cases[] = {
      {r + "/data", 0},
      {r + "/data/docs/a.txt", 0},
      {r + "/data/inside", 0},  // a link whose target stays inside
      {r + "/homes/tarn_t_alice", 0},
      {r + "/data/escape", TARN_ERR_ACCESS},         // a link out of the share
      {r + "/data/escape/secret", TARN_ERR_ACCESS},  // through such a link
      {r + "/data/dotdot-link", TARN_ERR_ACCESS},
      {r + "/data/../outside/secret", TARN_ERR_ACCESS},
      {r + "/data2x", TARN_ERR_ACCESS},  // a sibling whose name begins with the share's
      {r, TARN_ERR_ACCESS},              // the shares' parent
      {r + "/outside/secret", TARN_ERR_ACCESS},
      {r + "/data/.tarn-meta", TARN_ERR_ACCESS},
      {r + "/data/missing", TARN_ERR_NOT_FOUND},
      {"relative/path", TARN_ERR_ACCESS},
  };
  // The sibling has to exist; otherwise its refusal could come from a missing path instead of from
  // comparing whole path components, where "/data2x" does not lie below "/data2".
  mkdir((r + "/data2x").c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string root;
    // The second argument makes the check follow links, so a path is judged by where it ends up.
    // TARN_CHECK_NO_HIDDEN is passed for every case, and the .tarn-meta folder is expected to be
    // refused although it lies inside the share.
    const int rc = DornCheckPath(c.path.c_str(), true, TARN_CHECK_NO_HIDDEN, &root, true, false, nullptr);
    if (c.error == 0) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(QLIBCErrGet(), c.error);
    }
  }
  // Without following, a link is itself the item, and it lies inside.
  EXPECT_EQ(DornCheckPath((r + "/data/escape").c_str(), false, TARN_CHECK_NO_HIDDEN, nullptr, true, false, nullptr), 0);
  // Opening the link gives a handle on its target; the equal inode numbers below show that it is
  // docs/a.txt.
  const int fd = TarnOpenBeneathShare((r + "/data/inside").c_str(), true, 0);
  ASSERT_GE(fd, 0);
  struct stat viaHandle {
  }, direct{};
  fstat(fd, &viaHandle);
  stat((r + "/data/docs/a.txt").c_str(), &direct);
  EXPECT_EQ(viaHandle.st_ino, direct.st_ino);
  close(fd);
}

TEST_F(Shares, PrivilegeFollowsTheAccessLists) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  // Level 2 goes with an rw entry, 1 with ro and 0 with neither. The flag tells the two zeros
  // apart: bob is on the deny list, while alice is simply not mentioned for data2. Bob gets 2
  // below /home although he has no folder there, so the answer does not depend on the folder
  // existing.
  const struct {
    const char* folder;
    const char* user;
    int level;
    int flags;
  } cases[] = {
      {"/data/docs", tarntest::kAlice, 2, 0},  // rw beats ro through her group
      {"/data", tarntest::kAdmin, 1, 0},      {"/data", tarntest::kBob, 0, TARN_PRIVILEGE_DENIED},
      {"/data2", tarntest::kAlice, 0, 0},  // named nowhere
      {"/home/x", tarntest::kBob, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.user);
    // Set to -1 each time so that a value left from the case before cannot pass.
    int level = -1, flags = -1;
    ASSERT_EQ(DornLibGetPrivilege(c.folder, c.user, "s", &level, &flags), 0);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(flags, c.flags);
  }
  int level = 0, flags = 0;
  // An unknown share and an unknown account both fail, but with different codes, 408 and 406.
  EXPECT_NE(DornLibGetPrivilege("/nosuch", tarntest::kAlice, "s", &level, &flags), 0);
  EXPECT_EQ(DornLibGetErr(), 408);
  EXPECT_NE(DornLibGetPrivilege("/data", "tarn-no-such-account", "s", &level, &flags), 0);
  EXPECT_EQ(DornLibGetErr(), 406);
}

TEST_F(Shares, VirtualShareNamesDecodeOnlyToPlainNames) {
  EXPECT_NE(DornLibIsVFSSharePath("/cloud/x"), 0);
  EXPECT_EQ(DornLibIsVFSSharePath("/data/x"), 0);
  std::string base;
  ASSERT_EQ(TARNVFS::Utils::GetBaseURI("/cloud/x", base, true), 0);
  EXPECT_EQ(base, "dav://example.invalid/files");

  // Checks apply to the decoded name: %2F would become a slash and split it, %2e%2e would become
  // "..", and %00 would end it early. Escapes with wrong digits or cut short are refused, not
  // copied through. A good one turns into its bytes, so %C3%A9 becomes c3 a9.
  const struct {
    const char* tail;
    const char* out;  // null: refused
  } cases[] = {
      {"/plain", "/plain"}, {"/a%20b", "/a b"},   {"/%C3%A9t%C3%A9", "/\xc3\xa9t\xc3\xa9"},
      {"/a%2Fb", nullptr},  {"/%2e%2e", nullptr}, {"/..", nullptr},
      {"/a%00", nullptr},   {"/a%zz", nullptr},   {"/a%2", nullptr},
      {"noslash", nullptr}, {"/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    // Preset so that the empty result after a refusal is seen to be written by the call.
    std::string out = "stale";
    const int rc = DornLibVFSConvBack(out, c.tail, base.c_str(), 0);
    if (c.out == nullptr) {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(Accounts, RecordsAndUids) {
  TarnUser* user = nullptr;
  ASSERT_EQ(TARNUserGet("root", &user), 0);
  EXPECT_EQ(user->uid, 0u);
  TARNUserFree(user);
  EXPECT_LT(TARNUserGet("DOM\\tarn-nobody", &user), 0);
  EXPECT_EQ(user, nullptr);
  // Freeing null is allowed, so a caller can free after a failed get without testing the pointer.
  TARNUserFree(nullptr);
  TarnGroup* group = nullptr;
  ASSERT_EQ(TARNGroupGet("root", &group), 0);
  EXPECT_EQ(group->gid, 0u);
  TARNGroupFree(group);
  EXPECT_LT(TARNGroupGet("tarn-nogroup@dom", &group), 0);
  TARNGroupFree(nullptr);
  EXPECT_EQ(TarnCgiUIDGet("s", "root"), 0u);
  // An unknown name gives the largest uid_t value and never 0, which would be root's id.
  EXPECT_EQ(TarnCgiUIDGet("s", "tarn-nobody"), static_cast<uid_t>(-1));
}

// The number of parts is one more than the number of separators: "a::b" has two and gives "a", ""
// and "b", and an empty text gives one empty part. Earlier contents of the vector are replaced.
TEST(StringExplode, SplitsAtEverySeparator) {
  const struct {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
      {"1:0:-1", {"1", "0", "-1"}}, {"a::b", {"a", "", "b"}}, {"", {""}}, {":", {"", ""}}, {"abc", {"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out = {"stale"};
    StringExplode(out, c.text, ":");
    EXPECT_EQ(out, c.parts) << c.text;
  }
}

TEST(TarnEscapeForDisplay, KeepsValidUtf8AndEscapesEverythingElse) {
  // The invalid inputs fail in different ways: bytes that never occur in UTF-8, a lead byte
  // without its continuation, a slash encoded in two bytes, and half of a surrogate pair. Each bad
  // byte is written separately as a backslash, x and two hex digits. The string with the zero byte
  // needs its length, 3 + 1 + 4 = 8, to be taken whole.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81"},
      {"new\nline\ttab", "new\\x0aline\\x09tab"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xc3", "cut\\xc3"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"a\\x0ab", "a\\x5cx0ab"},  // a real backslash never reads as an escape
  };
  for (const auto& c : cases) EXPECT_EQ(TarnEscapeForDisplay(c.in), c.out) << c.in;
}

TEST(QLIBTarnNotify, WithoutListenerCostsNothingWithOneSendsADatagram) {
  tarntest::TempDir dir;
  TarnConfSetPath(tarntest::WriteTestConfig(dir));
  // No notify_socket is configured here, and the call still reports success.
  EXPECT_EQ(QLIBTarnNotify("/a", 0, 4), 0);

  tarntest::TempDir dir2;
  const std::string socketPath = dir2 / "notify.sock";
  const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and one byte is left out of the copy, so the path keeps its
  // terminating zero.
  strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // Bound before the child sends, as a datagram to a path without a socket would fail.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  TarnConfSetPath(tarntest::WriteTestConfig(dir2, "notify_socket = " + socketPath + "\n"));
  // The listener is set up once per process: a fresh child sees the new file.
  const int status = tarntest::InChild([] { return QLIBTarnNotify("/s/a b", 0, 4) == 0 ? 0 : 1; });
  EXPECT_EQ(status, 0);
  char buffer[256] = {};
  // The child has already finished, so the datagram is waiting; MSG_DONTWAIT makes a missing one
  // fail the test instead of hanging it. The length is 4 for "0 4 " plus 6 for the path, so no
  // terminator is sent, and the zeroed buffer supplies it for the comparison.
  EXPECT_EQ(recv(listener, buffer, sizeof buffer - 1, MSG_DONTWAIT), 10);
  EXPECT_STREQ(buffer, "0 4 /s/a b");
  close(listener);
}

}  // namespace
