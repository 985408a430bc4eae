// A path with a NUL byte must be refused, never cut short at the byte: the
// text before it names another file than the one asked about. Both ways in
// carry the byte as JSON "\u0000": `tarn-webapi call --json` and the host.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "serve_harness.h"
#include "tarn/users.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;

const char kNul[] = "\\u0000";  // as JSON text

std::string Quoted(const std::string& jsonText) { return "\"" + jsonText + "\""; }

// share/d1 (mode 0755), share/probe (mtime 1000000000), outside/.
class NulPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = TarnProcessUserName();
    share_ = dir_ / "data";
    mkdir(share_.c_str(), 0755);
    mkdir((share_ + "/d1").c_str(), 0755);
    mkdir((dir_ / "outside").c_str(), 0755);
    tarntest::WriteFile(share_ + "/probe", "p");
    const utimbuf times = {1000000000, 1000000000};
    utime((share_ + "/probe").c_str(), &times);
    extra_ = "[share data]\npath = " + share_ + "\nrw = " + user_ + "\n";
  }

  // The two paths of the exploits, as JSON text: one that ends in d1 when cut
  // at the NUL, one that ends in probe.
  std::string SetBody() const {
    return "{\"files\":[" + Quoted(share_ + "/d1" + kNul + "/../../outside") + "],\"dir_paths\":[\"/data\"]," +
           "\"mode\":\"0700\",\"posix_mode_recur\":true}";
  }
  std::string ProbePath() const { return share_ + "/probe" + kNul + "/../nosuch"; }

  tarntest::TempDir dir_;
  std::string user_, share_, extra_;
};

const char* const kQueries[] = {"TARN.Ondel.Property.Mtime", "TARN.Ondel.Property.ACLOwner",
                                "TARN.Ondel.Property.CompressSize"};

TEST_F(NulPaths, CallRefusesThemInSetAndInTheQueries) {
  const std::string config = tarntest::WriteTestConfig(dir_, extra_);
  const tarntest::CallResult set =
      tarntest::Call(config, user_, {"--json", SetBody(), "TARN.Ondel.Property", "1", "set"});
  EXPECT_EQ(set.out,
            "{\"success\":false,\"error\":{\"code\":120,\"detail\":{\"name\":\"files\",\"reason\":\"condition\"}}}\n");
  const std::string folder = "{\"files\":[" + Quoted(share_ + "/d1") + "],\"dir_paths\":[" +
                             Quoted(std::string("/data") + kNul + "/x") + "],\"mode\":\"0700\"}";
  const tarntest::CallResult setFolder =
      tarntest::Call(config, user_, {"--json", folder, "TARN.Ondel.Property", "1", "set"});
  EXPECT_EQ(setFolder.reply["error"]["detail"]["name"], "dir_paths") << setFolder.out;
  EXPECT_EQ(tarntest::ModeOf(share_ + "/d1"), 0755u) << "d1 must not be changed";

  for (const char* api : kQueries) {
    SCOPED_TRACE(api);
    const tarntest::CallResult r =
        tarntest::Call(config, user_, {"--json", "{\"file\":" + Quoted(ProbePath()) + "}", api, "1", "get"});
    EXPECT_EQ(r.out, "{\"success\":false,\"error\":{\"code\":401}}\n");
    // The same file without the byte is answered, so the refusal is the byte's.
    const tarntest::CallResult plain = tarntest::Call(config, user_, {api, "1", "get", "file=" + share_ + "/probe"});
    EXPECT_EQ(plain.exitCode, 0) << plain.out;
  }
}

TEST_F(NulPaths, TheHostRefusesThemInAJsonBody) {
  const std::string config = tarntest::WriteTestConfig(dir_, "mode = single-user\nport = 0\n" + extra_);
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  tarntest::WebClient client(host.port());
  ASSERT_EQ(client.OpenLogin(host.loginPath()).status, 200);

  Json::Value set = tarntest::ParseJson(SetBody());
  ASSERT_NE(set["files"][0].asString().find('\0'), std::string::npos) << "the byte is in the value sent";
  const HttpResponse refused = client.Entry("TARN.Ondel.Property", "set", set);
  EXPECT_EQ(refused.json["error"]["code"], 120) << refused.body;
  EXPECT_EQ(refused.json["error"]["detail"]["name"], "files") << refused.body;
  EXPECT_EQ(tarntest::ModeOf(share_ + "/d1"), 0755u);

  Json::Value query;
  query["file"] = tarntest::ParseJson("[" + Quoted(ProbePath()) + "]")[0];
  const HttpResponse mtime = client.Entry("TARN.Ondel.Property.Mtime", "get", query);
  EXPECT_EQ(mtime.json["error"]["code"], 401) << mtime.body;
  EXPECT_FALSE(mtime.json.isMember("data")) << "no time, least of all probe's";
  host.Stop();
}

}  // namespace
