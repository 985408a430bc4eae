// Helpers shared by the tests: temporary folders, the fixture accounts,
// running programs (optionally as another user) and `tarn-webapi call`.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tarntest {

bool IsRoot();

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The accounts of tests/support/test_users.sh.
extern const char kAlice[];  // member of tarn_t_staff, GECOS "Alice Liddell"
extern const char kBob[];
extern const char kAdmin[];  // member of tarn_t_admins, the tests' administrators group
extern const char kAdminsGroup[];
extern const char kStaffGroup[];
// The password SetTestPassword gives them.
extern const char kTestPassword[];

bool FindUser(const std::string& name, TestUser* out);
// Looks up the fixture accounts a test runs as. False without root or without
// one of them: the test then skips.
bool FindTestAccounts(std::initializer_list<std::pair<const char*, TestUser*>> accounts);

// Sets the fixture accounts' shared test password, "tarn-T-pass-1", on the
// accounts named (needs root). Every caller writes the same hash, with a
// fixed salt, so the shadow entry stays as it was: the host ends the
// sessions of an account whose password is set anew, and other tests hold
// sessions of these accounts meanwhile.
bool SetTestPassword(const std::vector<std::string>& names);

// Skips the test unless the process is root and the account exists.
#define TARN_REQUIRE_ROOT() \
  if (!::tarntest::IsRoot()) GTEST_SKIP() << "needs root"
#define TARN_REQUIRE_USER(var, name)                                \
  ::tarntest::TestUser var;                                         \
  if (!::tarntest::IsRoot() || !::tarntest::FindUser(name, &(var))) \
  GTEST_SKIP() << "needs root and the test account " << name

// A folder under /tmp, searchable by every user, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
// The process has not ended, and is not a zombie waiting for a parent that
// is not ours.
bool ProcessRunning(pid_t pid);
std::vector<std::string> ReadLines(const std::string& path);
// The permission bits of path itself (a link is not followed).
mode_t ModeOf(const std::string& path);

struct RunOptions {
  const TestUser* as = nullptr;          // run as this account (needs root)
  std::vector<std::string> environment;  // NAME=VALUE added to the environment
  int timeoutSeconds = 60;
};

struct RunResult {
  int exitCode = -1;  // -1 when killed or timed out
  std::string out;
  std::string err;
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

// Tools that rewrite the account files (useradd, userdel, chpasswd, ...) run
// one at a time under this lock. Test programs run them in parallel, and
// chpasswd (through PAM) and the shadow tools do not lock against each
// other: one's rewrite of /etc/shadow could drop an entry the other had just
// written ("User not known to the underlying authentication module").
extern const char kAccountsLock[];
RunResult RunAccountTool(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

// Runs body in a forked child and returns its exit status (-1 if it died).
// For tests whose subject changes the process for good (the identity switch).
int InChild(const std::function<int()>& body);

// Runs body in a forked child and returns the text it answered. When the
// child does not end with status 0, " [the child ended with status N]"
// follows (N as waitpid reports it).
std::string AnswerFromChild(const std::function<std::string()>& body);

Json::Value ParseJson(const std::string& text);
// Compact JSON array text of strings, as a form field carries an array.
std::string JsonArray(const std::vector<std::string>& items);

// A tarn.conf for tests: the built module folder, the fixture administrators
// group, and any further lines.
std::string WriteTestConfig(const TempDir& dir, const std::string& extra = "");

struct CallResult {
  int exitCode = -1;
  Json::Value reply;
  std::string out;
  std::string err;
};

// tarn-webapi call --config config --user user API VERSION METHOD args...
CallResult Call(const std::string& config, const std::string& user, const std::vector<std::string>& request,
                const RunOptions& options = RunOptions());

}  // namespace tarntest
