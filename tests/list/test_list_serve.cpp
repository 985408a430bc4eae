// The browsing module through the real HTTP host in system mode, as fixture
// accounts that logged in through PAM: an administrator, a user with
// read-write privilege, one with read-only privilege, and one denied.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "list_fixture.h"
#include "serve_harness.h"

namespace {

using tarntest::HttpResponse;
using tarntest::WebClient;

// Shared fixture accounts get this password; setting it again is harmless.
const char* const kPassword = tarntest::kTestPassword;

// Folds the reply into one number, 0 for success and otherwise the error code, so one table column
// covers both outcomes.
int HttpCode(const HttpResponse& r) { return r.json["success"].asBool() ? 0 : r.json["error"]["code"].asInt(); }

class ListServe : public listtest::ListShares {
 protected:
  // The base runs first because it provides dir_ and config_, which are used here. A skip in the
  // base merely returns from the base's own function, so it has to be asked for before going on.
  void SetUp() override {
    ListShares::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(tarntest::SetTestPassword({tarntest::kAlice, tarntest::kBob, tarntest::kAdmin}));
    const std::string pam = tarntest::WriteOwnPamService(dir_.path());
    // The settings must be in the file before the host starts. Port 0 lets the system choose a
    // free port, which is why clients ask host_.port(). The PAM text follows directly and so lands
    // in the same section.
    tarntest::WriteFile(config_, tarntest::ReadFile(config_) + "[global]\nmode = system\nport = 0\n" + pam);
    ASSERT_TRUE(host_.Start(config_)) << host_.Output();
  }

  std::unique_ptr<WebClient> LoggedIn(const char* user) {
    auto client = std::make_unique<WebClient>(host_.port());
    // EXPECT is used because ASSERT needs a function returning void. After a failed login the
    // caller still gets a client, one without a session.
    EXPECT_EQ(client->Login(user, kPassword).status, 200) << user;
    return client;
  }

  static Json::Value Path(const std::string& path) {
    Json::Value params;
    params["path"] = path;
    return params;
  }

  // As a member of the derived class it is destroyed before the base's members, so the host is
  // gone before dir_ is.
  tarntest::ServeHost host_;
};

TEST_F(ListServe, EachRoleListsWhatItMayAndOnlyAdministratorsPick) {
  ASSERT_EQ(mkdir((docs() + "/sub").c_str(), 0755), 0);
  tarntest::WriteFile(docs() + "/note\x01.txt", "x");
  // The link is listed under its own name, but opening it as a folder gives 407, even for the
  // administrator.
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (docs() + "/out").c_str()), 0);
  ASSERT_EQ(mkdir((docs() + "/.tarn-thumbnails").c_str(), 0755), 0);

  const struct {
    const char* user;
    const char* path;
    int code;
  } cases[] = {
      {tarntest::kAdmin, "/docs", 0},
      {tarntest::kAlice, "/docs", 0},
      {tarntest::kBob, "/docs", 0},
      {tarntest::kBob, "/closed", 407},
      {tarntest::kAlice, "/docs/out", 407},
      {tarntest::kAdmin, "/docs/out", 407},
      {tarntest::kAlice, "/docs/.tarn-thumbnails", 407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.path);
    const HttpResponse r = LoggedIn(c.user)->Entry("TARN.Ondel.List", "folder", Path(c.path));
    // A refusal still arrives with HTTP status 200; the code inside the JSON tells it apart.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(HttpCode(r), c.code) << r.body;
  }

  std::unique_ptr<WebClient> bob = LoggedIn(tarntest::kBob);
  const HttpResponse listed = bob->Entry("TARN.Ondel.List", "folder", Path("/docs"));
  const Json::Value& entries = listed.json["data"]["entries"];
  // Four entries were made and three are listed, as the thumbnail folder is left out. In name
  // order they are note, out and sub.
  ASSERT_EQ(entries.size(), 3u) << listed.body;
  // The control byte is sent as the four visible characters \x01.
  EXPECT_EQ(entries[0]["name"], "note\\x01.txt");
  EXPECT_EQ(entries[1]["name"], "out");
  EXPECT_EQ(entries[1]["type"], "link");

  // Form fields are text: counts and switches are read from it.
  const HttpResponse page =
      bob->EntryForm("api=TARN.Ondel.List&version=1&method=folder&path=%2Fdocs&folders_first=true&limit=1&offset=0");
  ASSERT_EQ(HttpCode(page), 0) << page.body;
  EXPECT_EQ(page.json["data"]["entries"].size(), 1u);
  // With folders first "sub" moves ahead of "note", and the limit of 1 keeps it alone, while the
  // total stays 3.
  EXPECT_EQ(page.json["data"]["entries"][0]["name"], "sub");
  EXPECT_EQ(page.json["data"]["total"], 3);

  const HttpResponse shares = bob->Entry("TARN.Ondel.List", "shares");
  // "/closed" is missing from Bob's shares instead of being shown as denied.
  ASSERT_EQ(shares.json["data"]["shares"].size(), 1u) << shares.body;
  EXPECT_EQ(shares.json["data"]["shares"][0]["privilege"], "ro");

  Json::Value query;
  query["query"] = "tarn_t_al";
  EXPECT_EQ(HttpCode(bob->Entry("TARN.Ondel.Account", "users", query)), 407);
  const HttpResponse picked = LoggedIn(tarntest::kAdmin)->Entry("TARN.Ondel.Account", "users", query);
  ASSERT_EQ(HttpCode(picked), 0) << picked.body;
  EXPECT_EQ(picked.json["data"]["users"][0]["name"], tarntest::kAlice);
}

TEST_F(ListServe, WithoutASessionNothingIsListed) {
  WebClient stranger(host_.port());
  const HttpResponse r = stranger.Entry("TARN.Ondel.List", "shares");
  // Unlike a refusal for a logged-in user, a request without a session must not come back as 200,
  // nor may its body mention the share's name.
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body.find("docs"), std::string::npos);
}

}  // namespace
