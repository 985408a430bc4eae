// "TARN.Ondel.List" "shares" through `tarn-webapi call`: each fixture
// account sees the shares its privilege allows, with the share's state.
#include <map>

#include "list_fixture.h"

namespace {

using listtest::ListShares;

// name -> privilege, for the shares of one reply.
std::map<std::string, std::string> Seen(const tarntest::CallResult& r) {
  std::map<std::string, std::string> seen;
  // Assigning by name folds a share listed twice into one entry, so this map alone can't reveal
  // duplicates.
  for (const Json::Value& share : r.reply["data"]["shares"])
    seen[share["name"].asString()] = share["privilege"].asString();
  return seen;
}

TEST_F(ListShares, EachUserSeesTheSharesTheyMayList) {
  using Expected = std::map<std::string, std::string>;
  // Expected lists are complete: a share missing from the reply and one too many both fail the
  // comparison. Only alice has a home entry here; closed is rw for admin, ro for alice and absent
  // for bob.
  const struct {
    const char* user;
    Expected expected;
  } cases[] = {
      {tarntest::kAdmin, {{"closed", "rw"}, {"docs", "rw"}, {"locked", "rw"}}},
      {tarntest::kAlice, {{"closed", "ro"}, {"docs", "rw"}, {"home", "rw"}, {"locked", "rw"}}},
      {tarntest::kBob, {{"docs", "ro"}}},  // denied in closed, no home folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const tarntest::CallResult r = tarntest::Call(config_, c.user, {"TARN.Ondel.List", "1", "shares"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Seen(r), c.expected);
    // The total is checked apart from the map: it must be 2 + 2 = 4 for alice, whatever Seen()
    // folded together.
    EXPECT_EQ(r.reply["data"]["total"].asUInt(), c.expected.size());
  }
}

TEST_F(ListShares, SharesCarryTheirFormTheirRootAndTheirState) {
  const tarntest::CallResult r = tarntest::Call(config_, tarntest::kAlice, {"TARN.Ondel.List", "1", "shares"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Json::Value& shares = r.reply["data"]["shares"];
  // Stops here on a wrong count, because the fixed indexes below depend on exactly closed, docs,
  // home, locked in that order.
  ASSERT_EQ(shares.size(), 4u);
  // Sorted by name.
  EXPECT_EQ(shares[0]["name"], "closed");
  EXPECT_EQ(shares[1]["name"], "docs");
  EXPECT_EQ(shares[1]["path"], "/docs");
  EXPECT_EQ(shares[1]["realPath"], docs());
  EXPECT_EQ(shares[1]["kind"], "share");
  EXPECT_EQ(shares[1]["readOnly"], false);
  EXPECT_EQ(shares[1]["encrypted"], false);
  EXPECT_EQ(shares[1]["acl"], false);
  EXPECT_EQ(shares[2]["path"], "/home");
  EXPECT_EQ(shares[2]["kind"], "home");
  // The path is the same short /home, while realPath leads to the folder named after the account.
  EXPECT_EQ(shares[2]["realPath"], dir_ / "homes/tarn_t_alice");
  EXPECT_EQ(shares[3]["name"], "locked");
  EXPECT_EQ(shares[3]["encrypted"], true);
  // Every share offered can be listed by the path it names, unless locked.
  for (const Json::Value& share : shares) {
    // Feeds the reply's own path back into a folder listing, so the two calls must agree on how a
    // share is addressed.
    const tarntest::CallResult listed = Folder(tarntest::kAlice, {"path=" + share["path"].asString()});
    EXPECT_EQ(Code(listed), share["encrypted"].asBool() ? 446 : 0) << share["path"];
  }
}

class ListSharesWithFlags : public ListShares {
 protected:
  std::string Extra() const override {
    // Both gone and remote grant tarn_t_bob a privilege, so their absence from his list can't be
    // put down to missing rights. The / operator binds tighter than +, so dir_ / "missing" is a
    // whole path before it is appended.
    return "[share docs]\npath = " + docs() + "\nread_only = yes\nacl = yes\nro = tarn_t_bob\n" +
           "[share gone]\npath = " + dir_ / "missing" + "\nro = tarn_t_bob\n" +
           "[vshare remote]\npath = " + dir_ / "outside" + "\nuri = smb://host/x\nrw = tarn_t_bob\n";
  }
};

TEST_F(ListSharesWithFlags, ReadOnlyAndACLAreToldAndUnusableSharesLeftOut) {
  const tarntest::CallResult r = tarntest::Call(config_, tarntest::kBob, {"TARN.Ondel.List", "1", "shares"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // A share whose folder is missing, and a virtual share, are not offered.
  ASSERT_EQ(r.reply["data"]["shares"].size(), 1u) << r.out;
  // Refers into r.reply, so r must stay alive; the name hides the fixture's docs() for the rest of
  // this test.
  const Json::Value& docs = r.reply["data"]["shares"][0];
  EXPECT_EQ(docs["name"], "docs");
  EXPECT_EQ(docs["privilege"], "ro");
  EXPECT_EQ(docs["readOnly"], true);
  EXPECT_EQ(docs["acl"], true);
  // Asking for the virtual share by path is refused too, although bob has rw on it.
  EXPECT_EQ(Code(Folder(tarntest::kBob, {"path=/remote"})), 402);
}

}  // namespace
