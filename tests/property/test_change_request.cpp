// Filling the change record from a "set" request. The stage ends with the
// identity switch, so every case runs in a process of its own.
#include <unistd.h>

#include "ondel/change_request.h"
#include "recording_hooks.h"
#include "tarn/users.h"
#include "test_support.h"

namespace {

struct FillCase {
  const char* label;
  const char* params;  // JSON object
  unsigned int items;
  bool filled;
  // The number the hooks are left with, 0 when none was set. A refusal may also leave 0, as for a
  // malformed mode or an unknown local owner, so this field alone does not tell success from
  // failure.
  int error;
  // Left null for the refused cases, where no field of the record is checked.
  std::function<bool(const Ondel::PropertyValue&)> expect;
};

// An unknown name gets a number of its own only in domain or mail form: 448 for an owner, 449 for
// a group. An empty owner or group means no change to it, not an error. The mode is read as octal
// with or without a leading zero, so "644" becomes 0644.
TEST(FillChangeRecord, RequestParametersBecomeTheRecord) {
  // The cases act as the account the test already runs under, so filling the record does not
  // depend on the right to become somebody else.
  const std::string self = TarnProcessUserName();
  const FillCase cases[] = {
      {"single -1: no mode change", R"({"mode":"-1"})", 1, true, 0,
       [](const Ondel::PropertyValue& r) { return !r.modeSet && r.newMode == 0 && !r.multiple; }},
      {"single 644 reads as octal", R"({"mode":"644"})", 1, true, 0,
       [](const Ondel::PropertyValue& r) { return r.modeSet && r.newMode == 0644; }},
      {"single 0755", R"({"mode":"0755"})", 0, true, 0,
       [](const Ondel::PropertyValue& r) { return r.modeSet && r.newMode == 0755; }},
      {"nine parts", R"({"mode":"1:1:-1:-1:-1:-1:0:0:0"})", 2, true, 0,
       [](const Ondel::PropertyValue& r) {
         // The parts must land in the order they were sent, with -1 stored as it is and not
         // dropped.
         const int want[9] = {1, 1, -1, -1, -1, -1, 0, 0, 0};
         return r.modeSet && r.multiple && std::equal(want, want + 9, r.modeParts);
       }},
      {"nine parts all -1", R"({"mode":"-1:-1:-1:-1:-1:-1:-1:-1:-1"})", 3, true, 0,
       [](const Ondel::PropertyValue& r) { return !r.modeSet; }},
      {"eight parts", R"({"mode":"1:1:1:1:1:1:1:1"})", 2, false, 0, nullptr},
      // Read as numbers, these would be 0 ("clear"): every right taken.
      {"nine empty parts", R"({"mode":"::::::::"})", 2, false, 0, nullptr},
      {"a part not 1, 0 or -1", R"({"mode":"1:1:x:-1:-1:-1:0:0:0"})", 2, false, 0, nullptr},
      {"a part 2", R"({"mode":"1:1:2:-1:-1:-1:0:0:0"})", 2, false, 0, nullptr},
      {"recursion switches", R"({"mode":"-1","posix_owner_recur":true,"posix_mode_recur":false})", 1, true, 0,
       [](const Ondel::PropertyValue& r) { return r.ownerRecursive && !r.modeRecursive; }},
      {"owner root, empty group", R"({"mode":"-1","owner":"root","group":""})", 1, true, 0,
       [](const Ondel::PropertyValue& r) { return r.ownerSet && r.newUid == 0 && !r.groupSet; }},
      {"empty owner, group root", R"({"mode":"-1","owner":"","group":"root"})", 1, true, 0,
       [](const Ondel::PropertyValue& r) { return !r.ownerSet && r.groupSet && r.newGid == 0; }},
      {"domain owner not found", R"({"mode":"-1","owner":"DOM\\nobody-here"})", 1, false, 448, nullptr},
      {"mail-form owner not found", R"({"mode":"-1","owner":"nobody@dom"})", 1, false, 448, nullptr},
      {"local owner not found", R"({"mode":"-1","owner":"tarn-nobody"})", 1, false, 0, nullptr},
      {"domain group not found", R"({"mode":"-1","group":"DOM\\nogroup"})", 1, false, 449, nullptr},
      {"owner reported before group", R"({"mode":"-1","owner":"x@dom","group":"y@dom"})", 1, false, 448, nullptr},
  };
  // The table is built once, before any child starts; the trace names the case when its status is
  // wrong.
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The record is filled and inspected inside the child, and only the returned int reaches the
    // parent. Each check therefore has its own code, and the first mismatch hides the later ones:
    // a wrong error number, 3, is reported before any wrong field, 5.
    const int status = tarntest::InChild([&] {
      TARN::APIRequest request("TARN.Ondel.Property", 1, "set", tarntest::ParseJson(c.params), {}, TARN::APIIdentity());
      tarntest::RecordingHooks hooks;
      Ondel::PropertyValue record;
      Ondel::ChangeOwnerRecords owners;
      const bool filled = Ondel::FillChangeRecord(request, c.items, "session", self.c_str(), record, owners, hooks);
      if (filled != c.filled) return 2;
      if (hooks.error != c.error) return 3;
      // Checked only for a filled record, since a refused request promises nothing about its
      // fields.
      if (filled && record.actingUid != getuid()) return 4;
      if (c.expect && !c.expect(record)) return 5;
      return 0;
    });
    EXPECT_EQ(status, 0) << "2 filled, 3 error number, 4 acting uid, 5 fields";
  }
}

TEST(FillChangeRecord, RefusedIdentitySwitchFailsWith407) {
  tarntest::TempDir dir;
  const std::string log = dir / "log";
  // The switch has to fail whoever runs the test. Root could become any existing account, so it
  // gets a name that should not exist; an ordinary user gets root, which it may not become.
  const std::string target = tarntest::IsRoot() ? "tarn-no-such-account" : "root";
  const int status = tarntest::InChild([&] {
    // Set inside the child, so the parent's environment stays as it was. The path itself comes
    // from the parent, which reads the log after the child has ended.
    setenv("TARN_LOG_FILE", log.c_str(), 1);
    TARN::APIRequest request("TARN.Ondel.Property", 1, "set", tarntest::ParseJson(R"({"mode":"-1"})"), {},
                             TARN::APIIdentity());
    tarntest::RecordingHooks hooks;
    Ondel::PropertyValue record;
    Ondel::ChangeOwnerRecords owners;
    // The request itself is valid, with no mode change and no owner, so the identity switch is the
    // step left to fail.
    if (Ondel::FillChangeRecord(request, 1, "session", target.c_str(), record, owners, hooks)) return 2;
    return hooks.error == 407 ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  const auto lines = tarntest::ReadLines(log);
  // One refusal must write exactly one line; the assertion also stops the test before an empty
  // list is indexed.
  ASSERT_EQ(lines.size(), 1u);
  // The whole line is compared, prefix and 319 included, so any change to the logged text breaks
  // this test.
  EXPECT_EQ(lines[0], "TARN.Ondel.Property(319) : failed to set UGID for id=session of user=" + target);
}

// Reading the parameters looks up no account and logs nothing; the stage
// as a whole still looks the owner up (and logs an unknown one) before a
// mode that cannot be used fails it.
TEST(FillChangeRecord, ReadingLooksNothingUpAndTheLookUpComesBeforeTheModesFailure) {
  tarntest::TempDir dir;
  const std::string log = dir / "log";
  const int status = tarntest::InChild([&] {
    setenv("TARN_LOG_FILE", log.c_str(), 1);
    TARN::APIRequest request("TARN.Ondel.Property", 1, "set",
                             tarntest::ParseJson(R"({"mode":"1:1:1","owner":"tarn-nobody","group":"root"})"), {},
                             TARN::APIIdentity());
    const Ondel::ChangeParameters read = Ondel::ReadChangeParameters(request, 2);
    if (read.usable || read.owner != "tarn-nobody" || read.group != "root") return 2;
    if (read.asked.ownerSet || read.asked.groupSet || !read.asked.multiple) return 3;
    if (!tarntest::ReadLines(log).empty()) return 4;
    tarntest::RecordingHooks hooks;
    Ondel::PropertyValue record;
    Ondel::ChangeOwnerRecords owners;
    if (Ondel::FillChangeRecord(request, 2, "session", "root", record, owners, hooks)) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0) << "2 the names or usable, 3 the asked part, 4 a log line, 5 filled";
  const auto lines = tarntest::ReadLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("TARN.Ondel.Property:263 Failed to Load User [tarn-nobody]", 0), 0u) << lines[0];
}

}  // namespace
