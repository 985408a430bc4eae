// The ACL-owner query's decisions for answers the real platform on a test
// machine never gives: group owners, owner kinds beyond user and group,
// permission checks failing with chosen platform errors on chosen file
// systems. The handler runs in a child process (its identity switch is for
// good) against the doubles; everything not armed is the real platform.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "ondel/property_acl_owner_handler.h"
#include "ondel/property_compress_size_handler.h"
#include "platform_doubles.h"
#include "tarn/users.h"
#include "test_support.h"

namespace {

// What the child reported. The error stays -1 when the child failed, a number no case expects, so
// a lost reply can't pass for an answer.
struct Reply {
  int error = -1;
  Json::Value value;
};

// Runs one request through Handler in a child and brings the answer back through reply.json in
// dir, since nothing the child changes in its own memory reaches the parent. The request name
// stays the ACL-owner one whichever handler is chosen.
template <class Handler>
Reply ProcessInChild(const std::function<void()>& arm, const std::string& user, bool admin, const std::string& file,
                     const tarntest::TempDir& dir, const std::string& logFile = "") {
  const std::string out = dir / "reply.json";
  // Each case of a test uses the same dir, so the reply of the case before is removed first.
  unlink(out.c_str());
  const int status = tarntest::InChild([&] {
    // Opened before the handler becomes the login user, who may not write here.
    const int replyFd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // The child's result tells the steps apart: 2 when the reply file can't be opened, 3 when the
    // reply is not written whole, 0 otherwise.
    if (replyFd < 0) return 2;
    // Set in the child, so the test process and later cases keep their own environment.
    if (!logFile.empty()) setenv("TARN_LOG_FILE", logFile.c_str(), 1);
    // The reset comes before arm; the other way round it would wipe what the case has just armed.
    doubles::Reset();
    arm();
    Json::Value params(Json::objectValue);
    params["file"] = file;
    TARN::APIIdentity who;
    who.loginUser = user;
    // This handle turns up again in the log line that the refused identity switch is expected to
    // write.
    who.sessionHandle = "s-42";
    who.admin = admin;
    TARN::APIRequest request("TARN.Ondel.Property.ACLOwner", 1, "get", params, {}, who);
    TARN::APIResponse response;
    {
      // The inner block ends the handler's life before the response is read below.
      Handler handler(&request, &response);
      handler.Process();
      handler.OutputResponse();
    }
    Json::Value reply;
    reply["error"] = response.GetError();
    reply["value"] = response.GetValue();
    const std::string text = Json::FastWriter().write(reply);
    // The right to write was settled when the descriptor was opened, so this works under the login
    // user too. A short write counts as a failure.
    const bool written = write(replyFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(replyFd);
    return written ? 0 : 3;
  });
  Reply reply;
  EXPECT_EQ(status, 0) << "the child could not report";
  if (status != 0) return reply;
  const Json::Value parsed = tarntest::ParseJson(tarntest::ReadFile(out));
  reply.error = parsed["error"].asInt();
  reply.value = parsed["value"];
  return reply;
}

// Builds the value expected for a successful answer: type "group" and name "root" give
// "group:root" in the value member.
Json::Value Owner(const std::string& type, const std::string& name, bool hasPrivilege) {
  Json::Value v(Json::objectValue);
  v["name"] = name;
  v["type"] = type;
  v["value"] = type + ":" + name;
  v["hasPrivilege"] = hasPrivilege;
  return v;
}

std::string Self() { return TarnProcessUserName(); }

// Pairs a call's result with the platform error it leaves. For the permission check the cases use
// 1 for held, 0 for not held and -1 for a check that failed.
doubles::Failure Failing(int result, int error) { return doubles::Failure{result, error}; }

// One row of the table: arm runs in the child after the reset, admin goes into the request's
// identity, and error and value are what must come back. Rows with an error expect a null value.
struct FaultCase {
  const char* label;
  std::function<void()> arm;
  bool admin;
  int error;
  Json::Value value;
};

TEST(ACLOwnerFaults, DecisionsOnArmedPlatformAnswers) {
  tarntest::TempDir dir;
  const std::string file = dir / "f";
  tarntest::WriteFile(file, "x");
  const std::string self = Self();
  ASSERT_FALSE(self.empty());
  const uint32_t selfId = static_cast<uint32_t>(getuid());
  // Fits in 32 bits (the largest is 4294967295) and must belong to no account or group on the
  // machine, because the cases expect its digits as the name.
  const uint32_t nobodyId = 4000000123u;
  auto ownedBySelf = [=] { doubles::armed.owner = TarnACLOwnerId{TARN_ACL_OWNER_USER, selfId}; };
  // With this answer the result no longer comes from the permission check: the cases below show it
  // depending on the file system, the owner's name and the administrator flag.
  auto unsupported = [] { doubles::armed.permCheck = Failing(-1, TARN_ERR_ACL_UNSUPPORTED); };

  const FaultCase cases[] = {
      {"group owner: group lookups",
       [] {
         doubles::armed.owner = TarnACLOwnerId{TARN_ACL_OWNER_GROUP, 0};
         // Result 1 means the permission is held, so hasPrivilege is true although the login user
         // is no administrator.
         doubles::armed.permCheck = Failing(1, TARN_ERR_NONE);
       },
       false, 0, Owner("group", "root", true)},
      {"unknown group id: its digits",
       [=] {
         doubles::armed.owner = TarnACLOwnerId{TARN_ACL_OWNER_GROUP, nobodyId};
         doubles::armed.permCheck = Failing(0, TARN_ERR_ACCESS);
       },
       false, 0, Owner("group", "4000000123", false)},
      {"another kind: user lookups, reported as a group, never self",
       [=] {
         // Kind 7 is neither user nor group. The id is the login user's own and resolves to that
         // name, yet the privilege is refused because the type is not "user".
         doubles::armed.owner = TarnACLOwnerId{7, selfId};
         doubles::armed.userRealNameFails = true;
         doubles::armed.permCheck = Failing(-1, TARN_ERR_ACL_UNSUPPORTED);
       },
       false, 0, Owner("group", self, false)},
      {"display name lookup fails: the account name, which is self",
       [=] {
         ownedBySelf();
         // Without a display name the account name is reported, and that equals the login user,
         // which is what makes the owner count as self.
         doubles::armed.userRealNameFails = true;
         unsupported();
       },
       false, 0, Owner("user", self, true)},
      {"no ACLs on a usable file system: an administrator may",
       [=] {
         doubles::armed.owner = TarnACLOwnerId{TARN_ACL_OWNER_USER, nobodyId};
         unsupported();
       },
       true, 0, Owner("user", "4000000123", true)},
      {"no ACLs on a usable file system: anyone else may not",
       [=] {
         // Same answers as in the case above; the administrator flag alone turns true into false.
         doubles::armed.owner = TarnACLOwnerId{TARN_ACL_OWNER_USER, nobodyId};
         unsupported();
       },
       false, 0, Owner("user", "4000000123", false)},
      {"no ACLs on a remote mount: not even an administrator",
       [=] {
         doubles::armed.owner = TarnACLOwnerId{TARN_ACL_OWNER_USER, nobodyId};
         // The one difference from the administrator's case that is allowed: the file system type
         // overrules the flag.
         doubles::armed.fsType = TARN_FSTYPE_FUSE;
         unsupported();
       },
       true, 0, Owner("user", "4000000123", false)},
      {"no ACLs on type 12: not even self",
       [=] {
         ownedBySelf();
         doubles::armed.userRealNameFails = true;
         doubles::armed.fsType = TARN_FSTYPE_NO_ACL;
         unsupported();
       },
       false, 0, Owner("user", self, false)},
      {"no ACLs and the platform says so for the path: not even an administrator",
       [=] {
         ownedBySelf();
         // The file system type is not armed here, so the refusal comes from the support answer
         // for the path.
         doubles::armed.aclSupport = 0;
         unsupported();
       },
       true, 0, Owner("user", self, false)},
      {"no ACLs and the type cannot be read: no",
       [=] {
         ownedBySelf();
         doubles::armed.fsType = -1;
         unsupported();
       },
       true, 0, Owner("user", self, false)},
      {"permission check fails otherwise: 401 even for an administrator",
       [=] {
         ownedBySelf();
         // A result of -1 with an error other than "unsupported" gives no value at all, unlike the
         // cases that fall back to the file system.
         doubles::armed.permCheck = Failing(-1, TARN_ERR_ACCESS);
       },
       true, 401, Json::Value()},
      {"permission check fails otherwise on a refused file system: still 401",
       [=] {
         ownedBySelf();
         doubles::armed.fsType = TARN_FSTYPE_PSEUDO;
         doubles::armed.permCheck = Failing(-1, TARN_ERR_REMOTE);
       },
       true, 401, Json::Value()},
      {"not held with the access error: no",
       [=] {
         ownedBySelf();
         doubles::armed.userRealNameFails = true;
         // Result 0 with the access error is a regular "no": the reply succeeds and carries false,
         // even for an administrator.
         doubles::armed.permCheck = Failing(0, TARN_ERR_ACCESS);
       },
       true, 0, Owner("user", self, false)},
      {"not held with another error: 401",
       [=] {
         ownedBySelf();
         doubles::armed.permCheck = Failing(0, TARN_ERR_NOT_FOUND);
       },
       true, 401, Json::Value()},
      {"permission text refused: 401",
       [=] {
         ownedBySelf();
         doubles::armed.aceFailure = Failing(-1, TARN_ERR_ACL_MALFORMED);
       },
       false, 401, Json::Value()},
      {"owner unreadable, access", [] { doubles::armed.ownerFailure = Failing(-1, TARN_ERR_ACCESS); }, false, 407,
       Json::Value()},
      {"owner unreadable, remote end on a user-space mount",
       [] {
         doubles::armed.ownerFailure = Failing(-1, TARN_ERR_REMOTE);
         // The mount type is armed apart from fsType. With the same remote error it makes the
         // difference between 451 here and 410 in the next case.
         doubles::armed.mountType = TARN_FSTYPE_FUSE;
       },
       false, 451, Json::Value()},
      {"owner unreadable, remote end on a local mount",
       [] { doubles::armed.ownerFailure = Failing(-1, TARN_ERR_REMOTE); }, false, 410, Json::Value()},
      {"owner unreadable, no ACLs", [] { doubles::armed.ownerFailure = Failing(-1, TARN_ERR_ACL_UNSUPPORTED); }, false,
       443, Json::Value()},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The login user is the test process's own account in each case, and a fresh child per case
    // keeps armed answers from leaking into the next.
    const Reply r = ProcessInChild<Ondel::OndelPropertyACLOwnerHandler>(c.arm, self, c.admin, file, dir);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST(ACLOwnerFaults, SelfMeansTheDisplayNameNotTheAccount) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  tarntest::TempDir dir;
  const std::string file = dir / "f";
  tarntest::WriteFile(file, "x");
  const auto arm = [&] {
    // The owner is the login user by id, but the reported name is "Alice Liddell" and not the
    // account name, so without ACL support the privilege is false.
    doubles::armed.owner = TarnACLOwnerId{TARN_ACL_OWNER_USER, alice.uid};
    doubles::armed.permCheck = doubles::Failure{-1, TARN_ERR_ACL_UNSUPPORTED};
  };
  const Reply r = ProcessInChild<Ondel::OndelPropertyACLOwnerHandler>(arm, alice.name, false, file, dir);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.value, Owner("user", "Alice Liddell", false));
}

TEST(ACLOwnerFaults, RefusedIdentitySwitchLogsOneLineAndGives407) {
  tarntest::TempDir dir;
  const std::string log = dir / "log";
  // Root can become any existing account, so it needs one that doesn't exist; anyone else is
  // refused when asking for root.
  const std::string target = tarntest::IsRoot() ? "tarn-no-such-account" : "root";
  // Nothing is armed and the file is never created: the 407 has to come from the refused switch,
  // as the log line checked below confirms.
  const Reply acl = ProcessInChild<Ondel::OndelPropertyACLOwnerHandler>([] {}, target, false, dir / "f", dir, log);
  EXPECT_EQ(acl.error, 407);
  EXPECT_TRUE(acl.value.isNull());
  EXPECT_EQ(
      tarntest::ReadLines(log),
      std::vector<std::string>{"TARN.Ondel.Property.ACLOwner(18) : failed to set UGID for id=s-42 of user=" + target});

  // A log of its own, so the line written by the first handler can't be mistaken for one of this
  // handler.
  const std::string quiet = dir / "quiet";
  const Reply size =
      ProcessInChild<Ondel::OndelPropertyCompressSizeHandler>([] {}, target, false, dir / "f", dir, quiet);
  EXPECT_EQ(size.error, 407);
  EXPECT_TRUE(tarntest::ReadLines(quiet).empty()) << "the compressed-size query logs nothing";
}

}  // namespace
