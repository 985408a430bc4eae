// The preview (TARN.Ondel.Preview "start") and "set" with its new parameters
// through the real HTTP host in system mode, as users who logged in through
// PAM: an administrator, a read-write user, a read-only user and a denied
// one. The tree holds a link out of the share, a hidden metadata folder, a
// tmpfs, and a folder the read-write user may not open whose name has a
// control byte and an invalid UTF-8 byte.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "accounts_fixture.h"
#include "scratch_mount.h"
#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;
using tarntest::ModeOf;
using tarntest::WebClient;

const char* const kPassword = tarntest::kTestPassword;

class ServePreview : public tarntest::ThreeAccountsTest {
 protected:
  void SetUp() override {
    ThreeAccountsTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(tarntest::SetTestPassword({alice_.name, bob_.name, admin_.name}));
    closed_ = dir_ / "closed";
    mkdir(closed_.c_str(), 0755);
    mkdir((dir_ / "outside").c_str(), 0755);
    tarntest::WriteFile(dir_ / "outside/f", "", 0600);
    const std::string config = tarntest::WriteTestConfig(
        dir_, tarntest::SystemHostSettings(dir_.path()) + tarntest::ShareSettings("data", share_, alice_.name) +
                  "ro = tarn_t_bob\n" + tarntest::ShareSettings("closed", closed_, alice_.name) +
                  "deny = tarn_t_bob\n");
    ASSERT_TRUE(host_.Start(config)) << host_.Output();
  }

  // alice's top (0700): a 0600, x 0700, a link out of the share, a hidden
  // metadata folder, a tmpfs, and bob's folder (0700) with an odd name.
  std::string MakeTree(const std::string& root) {
    const std::string top = root + "/top";
    mkdir(top.c_str(), 0700);
    chown(top.c_str(), alice_.uid, alice_.gid);
    for (const auto& f : {std::make_pair("a", 0600), std::make_pair("x", 0700)}) {
      tarntest::WriteFile(top + "/" + f.first, "", f.second);
      chown((top + "/" + f.first).c_str(), alice_.uid, alice_.gid);
    }
    symlink((dir_ / "outside/f").c_str(), (top + "/link").c_str());
    mkdir((top + "/.tarn-meta").c_str(), 0700);
    mounts_.emplace_back(new tarntest::ScratchMount(top + "/mnt", "tmpfs"));
    mkdir((top + "/odd\x07\xc3").c_str(), 0700);
    chown((top + "/odd\x07\xc3").c_str(), bob_.uid, bob_.gid);
    return top;
  }

  Json::Value Params(const std::string& folder, const std::string& item) {
    Json::Value params;
    params["files"].append(item);
    params["dir_paths"].append(folder);
    params["mode"] = "0755";
    params["folder_mode"] = "0750";
    params["exec_only_where_present"] = true;
    params["count_total"] = true;
    params["posix_mode_recur"] = true;
    return params;
  }

  // Starts api's method over HTTP and polls "status" to the end: the final
  // "data" (null when the start was refused).
  Json::Value Run(WebClient& client, const std::string& api, const std::string& method, const Json::Value& params) {
    const HttpResponse started = client.Entry(api, method, params);
    EXPECT_EQ(started.json["data"]["running"], 1) << started.body;
    Json::Value status;
    status["taskid"] = started.json["data"]["taskid"];
    for (int poll = 0; poll < 1000; ++poll) {
      const Json::Value data = client.Entry("TARN.Ondel.Property", "status", status).json["data"];
      if (data["finished"].asBool()) return data["data"];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json::Value();
  }

  std::string closed_;
  tarntest::ServeHost host_;
  std::vector<std::unique_ptr<tarntest::ScratchMount>> mounts_;
};

TEST_F(ServePreview, EachUserPreviewsAndChangesAsTheChecksAllow) {
  const std::string top = MakeTree(share_);
  const std::string closedTop = MakeTree(closed_);
  if (!mounts_[0]->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const struct {
    const char* label;
    tarntest::TestUser user;
    std::string folder, item;
    bool allowed;
    int folders, notOwned;  // the preview's folders that would change, folders of other owners
  } cases[] = {
      {"a read-only user", bob_, "/data", top, false, 0, 0},
      {"a denied user", bob_, "/closed", closedTop, false, 0, 0},
      // alice may not open bob's folder, which a retry as alice cannot change
      // either: skipped as bob's. The administrator may and changes it.
      {"a read-write user", alice_, "/data", top, true, 1, 1},
      {"an administrator", admin_, "/closed", closedTop, true, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WebClient client(host_.port());
    ASSERT_EQ(client.Login(c.user.name, kPassword).status, 200);
    const Json::Value preview = Run(client, "TARN.Ondel.Preview", "start", Params(c.folder, c.item));
    EXPECT_EQ(ModeOf(c.item), 0700u) << "a preview writes nothing";
    const Json::Value set = Run(client, "TARN.Ondel.Property", "set", Params(c.folder, c.item));
    if (!c.allowed) {
      EXPECT_EQ(preview["result"].asString(), "fail") << preview.toStyledString();
      EXPECT_EQ(preview["errno"], set["errno"]) << "the same refusal";
      EXPECT_EQ(ModeOf(c.item), 0700u);
      continue;
    }
    const Json::Value& p = preview["preview"];
    EXPECT_EQ(preview["result"].asString(), "success") << preview.toStyledString();
    EXPECT_EQ(p["files"].asInt(), 2) << p.toStyledString();
    EXPECT_EQ(p["folders"].asInt(), c.folders);
    EXPECT_EQ(p["links"].asInt(), 1);
    EXPECT_EQ(p["mounts"].asInt(), 1);
    EXPECT_EQ(p["hidden"].asInt(), 1);
    EXPECT_EQ(p["failed"].asInt(), 0);
    EXPECT_EQ(p["failedItems"], Json::Value(Json::arrayValue));
    EXPECT_EQ(p["notOwned"].asInt(), c.notOwned);
    if (c.notOwned > 0) {
      ASSERT_EQ(p["skippedItems"].size(), 1u) << p.toStyledString();
      EXPECT_EQ(p["skippedItems"][0]["path"].asString(), c.item + "/odd\\x07\\xc3");
      EXPECT_EQ(p["skippedItems"][0]["reason"].asString(), "owner");
      EXPECT_EQ(p["skippedItems"][0]["owner"].asString(), bob_.name);
      EXPECT_EQ(set["skippedItems"], p["skippedItems"]);
    } else {
      EXPECT_FALSE(p.isMember("skippedItems"));
      EXPECT_FALSE(set.isMember("skippedItems"));
    }
    EXPECT_EQ(set["failedItems"], p["failedItems"]);
    EXPECT_EQ(set["summary"]["changed"].asInt(), 2 + c.folders) << set.toStyledString();
    EXPECT_EQ(set["summary"]["skipped"].asInt(), 3 + c.notOwned);
    EXPECT_EQ(set["summary"]["failed"].asInt(), 0);
    EXPECT_EQ(set["failedCount"].asInt(), 0);
    // The module's own error list as ever: the mount's item, and the
    // folder's that could not be opened.
    EXPECT_EQ(set["errItems"].size(), 1u + c.notOwned) << set.toStyledString();
    EXPECT_EQ(ModeOf(c.item), 0750u);
    EXPECT_EQ(ModeOf(c.item + "/a"), 0644u);
    EXPECT_EQ(ModeOf(c.item + "/x"), 0755u);
    EXPECT_EQ(ModeOf(dir_ / "outside/f"), 0600u);
  }
}

}  // namespace
