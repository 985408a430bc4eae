// "TARN.Ondel.Account" through `tarn-webapi call`: administrators find users
// and groups by a typed text and read a user's groups; everyone else is
// refused. The many-account cases run where the name service lists 10,000
// more accounts, staged in a private mount namespace.
#include <grp.h>
#include <unistd.h>

#include <algorithm>

#include "test_support.h"

namespace {

// Keeps the order of the reply, so comparing the result with an expected list checks the ranking
// as well as the membership. A null list gives an empty vector, the same as a list with no
// matches, so the exit code is worth checking first.
std::vector<std::string> Names(const Json::Value& list) {
  std::vector<std::string> names;
  for (const Json::Value& item : list) names.push_back(item["name"].asString());
  return names;
}

class AccountPickers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::FindTestAccounts({{tarntest::kAlice, &alice_}, {tarntest::kAdmin, &admin_}})) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    config_ = tarntest::WriteTestConfig(dir_);
  }

  // Each field is one "name=value" argument, placed after the API name, version and method. The
  // call runs as the given user, so one helper serves both the refused and the allowed cases.
  tarntest::CallResult Ask(const std::string& user, const std::string& method,
                           const std::vector<std::string>& fields = {}) {
    std::vector<std::string> request = {"TARN.Ondel.Account", "1", method};
    request.insert(request.end(), fields.begin(), fields.end());
    return tarntest::Call(config_, user, request);
  }

  // The same request where 10,000 more accounts exist.
  Json::Value AskAmongMany(const std::string& method, const std::string& field) {
    const std::string script = std::string(TARN_TEST_SOURCE_DIR) + "/list/with_many_accounts.sh";
    // The arguments after the count are a complete command line of their own. It always runs as
    // the administrator, because an ordinary user would be refused before any matching takes
    // place.
    const tarntest::RunResult run = tarntest::Run({script, "10000", TARN_WEBAPI_BIN, "call", "--config", config_,
                                                   "--user", admin_.name, "TARN.Ondel.Account", "1", method, field});
    // This has to be EXPECT: the fatal ASSERT macros work only in functions returning void, and
    // this one returns the parsed reply.
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    return tarntest::ParseJson(run.out);
  }

  tarntest::TempDir dir_;
  std::string config_;
  tarntest::TestUser alice_;
  tarntest::TestUser admin_;
};

TEST_F(AccountPickers, OnlyAdministratorsMayPick) {
  for (const char* method : {"users", "groups", "user_groups"}) {
    SCOPED_TRACE(method);
    // Both fields are sent with every method, so the refusal cannot be mistaken for a complaint
    // about a missing parameter.
    const tarntest::CallResult r = Ask(alice_.name, method, {"query=tarn", "user=tarn_t_bob"});
    // The whole output is compared, so a refusal may carry nothing but its code.
    EXPECT_EQ(r.out, "{\"success\":false,\"error\":{\"code\":407}}\n");
    // The counterpart for an administrator. No query is sent here, so "users" and "groups" also
    // have to succeed without one.
    EXPECT_EQ(Ask(admin_.name, method, {"user=tarn_t_bob"}).exitCode, 0);
  }
}

TEST_F(AccountPickers, UsersMatchByNameOrFullNameInAnyCase) {
  const struct {
    std::string query;
    std::vector<std::string> expected;
  } cases[] = {
      // Other tests make accounts of their own under "tarn_t_" while this
      // one runs, so the prefix asked names only the fixture's.
      {"tarn_t_a", {"tarn_t_admin", "tarn_t_alice"}},
      {"TARN_T_AL", {"tarn_t_alice"}},
      {"liddell", {"tarn_t_alice"}},  // inside the full name
      {"ada adm", {"tarn_t_admin"}},  // the start of the full name
      {"no-such-account-here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const tarntest::CallResult r = Ask(admin_.name, "users", {"query=" + c.query});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Names(r.reply["data"]["users"]), c.expected);
    EXPECT_EQ(r.reply["data"]["total"].asUInt(), c.expected.size());
  }
  const Json::Value users = Ask(admin_.name, "users", {"query=tarn_t_a"}).reply["data"]["users"];
  EXPECT_EQ(users[1]["fullName"], "Alice Liddell");
  EXPECT_EQ(users[1]["uid"].asUInt(), alice_.uid);
  const Json::Value bob = Ask(admin_.name, "users", {"query=tarn_t_bob"}).reply["data"]["users"];
  EXPECT_EQ(bob[0]["fullName"], "tarn_t_bob") << "no full name: the account name";
}

TEST_F(AccountPickers, GroupsMatchByNameAndAUsersGroupsComeOwnGroupFirst) {
  const Json::Value groups = Ask(admin_.name, "groups", {"query=T_STAFF"}).reply["data"]["groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], tarntest::kStaffGroup);
  EXPECT_EQ(groups[0]["fullName"], tarntest::kStaffGroup);

  const tarntest::CallResult own = Ask(admin_.name, "user_groups", {"user=" + alice_.name});
  ASSERT_EQ(own.exitCode, 0) << own.out;
  const Json::Value& of = own.reply["data"];
  EXPECT_EQ(of["user"], alice_.name);
  EXPECT_EQ(of["gid"].asUInt(), alice_.gid);
  // The same groups as the system's own view of her, her own group first.
  std::vector<gid_t> expected(64);
  int count = static_cast<int>(expected.size());
  ASSERT_GE(getgrouplist(alice_.name.c_str(), alice_.gid, expected.data(), &count), 0);
  expected.resize(static_cast<size_t>(count));
  std::vector<gid_t> got;
  for (const Json::Value& group : of["groups"]) got.push_back(group["gid"].asUInt());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], alice_.gid);
  EXPECT_EQ(of["groups"][0]["primary"], true);
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  for (const Json::Value& group : of["groups"]) {
    const struct group* known = getgrgid(group["gid"].asUInt());
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(group["name"], known->gr_name);
  }

  EXPECT_EQ(Ask(admin_.name, "user_groups", {"user=tarn_t_nobody_here"}).reply["error"]["code"], 406);
  EXPECT_EQ(Ask(admin_.name, "user_groups").reply["error"]["detail"]["reason"], "required");
  // Cut at the byte, the name would be that of another account.
  const tarntest::CallResult nul = tarntest::Call(
      config_, admin_.name,
      {"--json", "{\"user\": \"" + alice_.name + "\\u0000x\"}", "TARN.Ondel.Account", "1", "user_groups"});
  EXPECT_EQ(nul.out,
            "{\"success\":false,\"error\":{\"code\":120,\"detail\":{\"name\":\"user\",\"reason\":\"condition\"}}}\n");
}

TEST_F(AccountPickers, AmongTenThousandAccountsAtMostFiftyBestFirst) {
  const Json::Value all = AskAmongMany("users", "query=tarn_p_");
  ASSERT_EQ(all["data"]["users"].size(), 50u) << all;
  // The total counts every match, although only the first 50 are returned. The zero-padded numbers
  // make name order the same as number order, so the page runs from 00000 to 00049.
  EXPECT_EQ(all["data"]["total"], 10000);
  EXPECT_EQ(all["data"]["users"][0]["name"], "tarn_p_00000");
  EXPECT_EQ(all["data"]["users"][49]["name"], "tarn_p_00049");
  EXPECT_EQ(all["data"]["users"][0]["fullName"], "Picker 00000");

  // No name starts with the text; ten full names do, in name order.
  const Json::Value ranked = AskAmongMany("users", "query=picker 0999");
  std::vector<std::string> expected;
  // For i = 9990 this gives "tarn_p_09990", and for 9999 "tarn_p_09999": ten names, already in the
  // order expected.
  for (int i = 9990; i < 10000; ++i) expected.push_back("tarn_p_0" + std::to_string(i));
  EXPECT_EQ(Names(ranked["data"]["users"]), expected);

  // Matches inside the name and in any case: tarn_pg_09990 to tarn_pg_09999, so index 9 is the
  // last of the ten.
  const Json::Value groups = AskAmongMany("groups", "query=PG_0999");
  EXPECT_EQ(groups["data"]["total"], 10);
  EXPECT_EQ(groups["data"]["groups"][0]["name"], "tarn_pg_09990");
  EXPECT_EQ(groups["data"]["groups"][9]["gid"], 209999);
}

}  // namespace
