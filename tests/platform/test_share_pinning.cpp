// A share's root is resolved once, when the configuration is loaded. The
// share "pub" is configured through a link in a folder everyone may write:
//
//   root/open/          mode 0777
//   root/open/share  -> ../data       (the share as configured)
//   root/data/f                       (the share's real root)
//   root/elsewhere/secret             (stands for /etc)
//
// Repointing the link to elsewhere after the load must not move the share.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "serve_harness.h"
#include "tarn/conf.h"
#include "tarn/error.h"
#include "tarn/path.h"
#include "tarn/share.h"
#include "tarn/users.h"
#include "test_support.h"

namespace {

class SharePinning : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = TarnProcessUserName();
    for (const char* folder : {"open", "data", "elsewhere"}) mkdir((dir_ / folder).c_str(), 0755);
    chmod((dir_ / "open").c_str(), 0777);
    tarntest::WriteFile(dir_ / "data/f", "f");
    tarntest::WriteFile(dir_ / "elsewhere/secret", "s");
    ASSERT_EQ(symlink("../data", link_.c_str()), 0);
    // A share below folders only root can write, and through no link: the
    // control for the warnings.
    shares_ = "[share pub]\npath = " + link_ + "\nrw = " + user_ + "\n[share sys]\npath = /usr\n";
  }

  void Repoint(const std::string& target) {
    ASSERT_EQ(unlink(link_.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), link_.c_str()), 0);
  }

  bool Listed(const std::string& name, std::string* path) {
    for (const TarnShare& share : TarnShareList()) {
      if (share.name == name) {
        *path = share.path;
        return true;
      }
    }
    return false;
  }

  tarntest::TempDir dir_;
  std::string link_ = dir_ / "open/share";
  std::string user_, shares_;
};

TEST_F(SharePinning, RepointingTheLinkAfterTheLoadDoesNotMoveTheShare) {
  const std::string log = dir_ / "log";
  setenv("TARN_LOG_FILE", log.c_str(), 1);
  TarnConfSetPath(tarntest::WriteTestConfig(dir_, shares_));
  std::string root;
  ASSERT_TRUE(Listed("pub", &root));
  unsetenv("TARN_LOG_FILE");
  EXPECT_EQ(root, dir_ / "data");

  const std::string logged = tarntest::ReadFile(log);
  EXPECT_NE(logged.find("share pub: path " + link_ + " is or passes through a symbolic link"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("share pub: path " + link_ + " lies below "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("share sys"), std::string::npos) << logged;

  Repoint("../elsewhere");
  ASSERT_TRUE(Listed("pub", &root));
  EXPECT_EQ(root, dir_ / "data");
  PathInfo info;
  ASSERT_NE(PathInfoFactory::create(user_.c_str(), "/pub", info), 0);
  EXPECT_EQ(info.realRoot, dir_ / "data");
  EXPECT_EQ(DornCheckPath((dir_ / "data/f").c_str(), false, 0, nullptr, true, false, user_.c_str()), 0);
  EXPECT_NE(DornCheckPath((link_ + "/secret").c_str(), false, 0, nullptr, true, false, user_.c_str()), 0);
  EXPECT_EQ(QLIBCErrGet(), TARN_ERR_ACCESS);
}

TEST_F(SharePinning, AnotherFolderInThePinnedPlaceRefusesTheShare) {
  TarnConfSetPath(tarntest::WriteTestConfig(dir_, shares_));
  std::string root;
  ASSERT_TRUE(Listed("pub", &root));
  // The real root itself is swapped: renamed away, a link to elsewhere put
  // in its place.
  ASSERT_EQ(rename((dir_ / "data").c_str(), (dir_ / "data.old").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", (dir_ / "data").c_str()), 0);
  EXPECT_FALSE(Listed("pub", &root)) << root;
  EXPECT_NE(DornCheckPath((dir_ / "data/secret").c_str(), false, 0, nullptr, true, false, user_.c_str()), 0);
  EXPECT_TRUE(Listed("sys", &root)) << "the other shares stay";
}

TEST_F(SharePinning, AShareThatCannotBeResolvedIsLeftOut) {
  ASSERT_EQ(unlink(link_.c_str()), 0);
  ASSERT_EQ(symlink("../nosuch", link_.c_str()), 0);
  TarnConfSetPath(tarntest::WriteTestConfig(dir_, shares_));
  std::string root;
  EXPECT_FALSE(Listed("pub", &root));
  // Made later, it stays out: the share would otherwise follow the link.
  mkdir((dir_ / "nosuch").c_str(), 0755);
  EXPECT_FALSE(Listed("pub", &root));
}

// The host's parent loads the configuration; its request processes and the
// background child of "set" use the roots it resolved at start.
TEST_F(SharePinning, TheHostKeepsTheRootItResolvedAtStart) {
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(tarntest::WriteTestConfig(dir_, "mode = single-user\nport = 0\n" + shares_))) << host.Output();
  tarntest::WebClient client(host.port());
  ASSERT_EQ(client.OpenLogin(host.loginPath()).status, 200);
  Repoint("../elsewhere");

  auto set = [&](const std::string& item) {
    Json::Value params;
    params["files"].append(item);
    params["dir_paths"].append("/pub");
    params["mode"] = "0600";
    const tarntest::HttpResponse started = client.Entry("TARN.Ondel.Property", "set", params);
    Json::Value status;
    status["taskid"] = started.json["data"]["taskid"];
    for (int poll = 0; poll < 300; ++poll) {
      const Json::Value data = client.Entry("TARN.Ondel.Property", "status", status).json["data"];
      if (data["finished"].asBool()) return data["data"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Json::Value("no end");
  };
  const Json::Value outside = set(link_ + "/secret");
  EXPECT_EQ(outside["result"], "fail") << outside.toStyledString();
  EXPECT_EQ(tarntest::ModeOf(dir_ / "elsewhere/secret"), 0644u);
  const Json::Value inside = set(dir_ / "data/f");
  EXPECT_EQ(inside["result"], "success") << inside.toStyledString();
  EXPECT_EQ(tarntest::ModeOf(dir_ / "data/f"), 0600u);
  host.Stop();
}

}  // namespace
