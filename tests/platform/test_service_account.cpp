// The host's unprivileged system account: made when missing (by root only),
// and a process that becomes it holds no capability, no group but its own
// and cannot be traced or read.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tarn/service_account.h"
#include "test_support.h"

namespace {

void RemoveAccount(const char* name) {
  static_cast<void>(tarntest::RunAccountTool({"/usr/sbin/userdel", name}));
  static_cast<void>(tarntest::RunAccountTool({"/usr/sbin/groupdel", name}));
}

// Made under the lock the tests' account tools share: two tools rewriting
// the account files at once could drop each other's entries.
bool EnsureLocked(const std::string& name, TarnAccount* out, std::string* reason) {
  const int lock = open(tarntest::kAccountsLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  const bool ok = TarnServiceAccountEnsure(name, out, reason);
  if (lock >= 0) close(lock);
  return ok;
}

// The named lines of /proc/self/status ("CapEff:\t0000000000000000"), as one text.
std::string StatusLines(std::initializer_list<const char*> names) {
  std::ifstream status("/proc/self/status");
  std::string line, out;
  while (std::getline(status, line)) {
    for (const char* name : names) {
      if (line.rfind(std::string(name) + ":", 0) == 0) out += line + "\n";
    }
  }
  return out;
}

class ServiceAccount : public ::testing::Test {
 protected:
  // Accounts of each test's own: ctest runs the tests of this file at once.
  void SetUp() override {
    if (!tarntest::IsRoot()) GTEST_SKIP() << "needs root";
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const char* const kTests[] = {"RootCreates",         "AGroupOfTheSameName",   "Refuses",
                                  "AProcessThatBecomes", "AProcessThatIsNotRoot", "AProcessThatIgnoresItsChildren"};
    size_t index = 0;
    while (index < sizeof kTests / sizeof kTests[0] && test.rfind(kTests[index], 0) != 0) ++index;
    account_ = "tarn_t_front" + std::to_string(2 * index + 1);
    other_ = "tarn_t_front" + std::to_string(2 * index + 2);
    name_ = account_.c_str();
    otherName_ = other_.c_str();
    RemoveAccount(name_);
    RemoveAccount(otherName_);
  }
  void TearDown() override {
    if (!tarntest::IsRoot()) return;
    RemoveAccount(name_);
    RemoveAccount(otherName_);
  }
  std::string account_, other_;
  const char* name_ = nullptr;
  const char* otherName_ = nullptr;
};

TEST_F(ServiceAccount, RootCreatesAMissingSystemAccountOnceAndTakesItAfterwards) {
  TarnAccount before;
  ASSERT_FALSE(TarnAccountByName(name_, &before));
  TarnAccount account;
  std::string reason;
  ASSERT_TRUE(EnsureLocked(name_, &account, &reason)) << reason;
  EXPECT_GT(account.uid, 0u);
  EXPECT_LT(account.uid, 1000u) << "a system account, below the login range";
  std::string group;
  ASSERT_TRUE(TarnGroupNameByGid(account.gid, &group));
  EXPECT_EQ(group, name_);
  std::vector<gid_t> groups;
  ASSERT_TRUE(TarnAccountGroups(account, &groups));
  EXPECT_EQ(groups, std::vector<gid_t>{account.gid});

  TarnAccount again;
  ASSERT_TRUE(EnsureLocked(name_, &again, &reason)) << reason;
  EXPECT_EQ(again.uid, account.uid);
  EXPECT_EQ(again.gid, account.gid);
}

// A group left from an account removed before (userdel keeps a group that
// another account uses as its own) becomes the new account's group.
TEST_F(ServiceAccount, AGroupOfTheSameNameLeftBeforeBecomesTheAccountsGroup) {
  ASSERT_EQ(tarntest::RunAccountTool({"/usr/sbin/groupadd", "--system", name_}).exitCode, 0);
  gid_t left = 0;
  ASSERT_TRUE(TarnGroupIdByName(name_, &left));
  TarnAccount account;
  std::string reason;
  ASSERT_TRUE(EnsureLocked(name_, &account, &reason)) << reason;
  EXPECT_EQ(account.gid, left);
}

// As the host's supervisor does: the kernel reaps its children itself.
TEST_F(ServiceAccount, AProcessThatIgnoresItsChildrenStillMakesIt) {
  const std::string answer = tarntest::AnswerFromChild([&] {
    signal(SIGCHLD, SIG_IGN);
    TarnAccount account;
    std::string reason;
    return EnsureLocked(name_, &account, &reason) ? std::string("made") : reason;
  });
  EXPECT_EQ(answer, "made");
  TarnAccount made;
  EXPECT_TRUE(TarnAccountByName(name_, &made));
}

TEST_F(ServiceAccount, RefusesNamesThatAreNotPlainAndAccountsWithRootsIds) {
  const char* const kNames[] = {"", "Front", "-r", "a/b", "a b", "x;y", "abcdefghijklmnopqrstuvwxyz0123456"};
  for (const char* name : kNames) {
    TarnAccount account;
    std::string reason;
    EXPECT_FALSE(TarnServiceAccountEnsure(name, &account, &reason)) << name;
    EXPECT_NE(reason.find("not a plain account name"), std::string::npos) << name << ": " << reason;
  }
  TarnAccount root;
  std::string reason;
  EXPECT_FALSE(TarnServiceAccountEnsure("root", &root, &reason));
  EXPECT_NE(reason.find("id of root"), std::string::npos) << reason;
  root.name = "root";
  EXPECT_FALSE(TarnServiceAccountBecome(root));
}

TEST_F(ServiceAccount, AProcessThatBecomesItHoldsNothingButItsOwnIds) {
  TarnAccount account;
  std::string reason;
  ASSERT_TRUE(EnsureLocked(name_, &account, &reason)) << reason;
  // A file only root may read, as the key's is.
  char secret[] = "/tmp/tarn_t_front1_secretXXXXXX";
  const int fd = mkstemp(secret);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chmod(secret, 0600), 0);

  const std::string answer = tarntest::AnswerFromChild([&] {
    if (!TarnServiceAccountBecome(account)) return std::string("no switch: ") + strerror(errno);
    std::ostringstream out;
    uid_t r, e, s;
    gid_t rg, eg, sg;
    getresuid(&r, &e, &s);
    getresgid(&rg, &eg, &sg);
    out << (r == account.uid && e == account.uid && s == account.uid)
        << (rg == account.gid && eg == account.gid && sg == account.gid) << " groups " << getgroups(0, nullptr)
        << " dumpable " << prctl(PR_GET_DUMPABLE) << "\n"
        << StatusLines({"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs"}) << "secret "
        << (open(secret, O_RDONLY) >= 0 ? "read" : "refused");
    return out.str();
  });
  unlink(secret);
  EXPECT_EQ(answer,
            "11 groups 0 dumpable 0\n"
            "CapInh:\t0000000000000000\n"
            "CapPrm:\t0000000000000000\n"
            "CapEff:\t0000000000000000\n"
            "CapBnd:\t0000000000000000\n"
            "CapAmb:\t0000000000000000\n"
            "NoNewPrivs:\t1\n"
            "secret refused");
}

// Single-user mode: the host's own user is the account, and it cannot make
// or become any other.
TEST_F(ServiceAccount, AProcessThatIsNotRootKeepsItsOwnAccountAndMakesNone) {
  TarnAccount account;
  std::string reason;
  ASSERT_TRUE(EnsureLocked(name_, &account, &reason)) << reason;
  const std::string answer = tarntest::AnswerFromChild([&] {
    if (setresgid(account.gid, account.gid, account.gid) != 0 ||
        setresuid(account.uid, account.uid, account.uid) != 0) {
      return std::string("no switch");
    }
    TarnAccount other;
    std::string why;
    const bool made = TarnServiceAccountEnsure(otherName_, &other, &why);
    TarnAccount root;
    TarnAccountByName("root", &root);
    root.uid = 1;  // any other ids
    root.gid = 1;
    return std::string(made ? "made" : why) + "; own " + (TarnServiceAccountBecome(account) ? "kept" : "refused") +
           "; other " + (TarnServiceAccountBecome(root) ? "became" : "refused");
  });
  EXPECT_EQ(answer, std::string("the system account ") + otherName_ +
                        " does not exist, and only root can create it; own kept; other refused");
  TarnAccount other;
  EXPECT_FALSE(TarnAccountByName(otherName_, &other));
}

}  // namespace
