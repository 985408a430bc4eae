// The change engine on real trees. The hooks stand in for the handler's
// reporting only: they record error items (as raw errno values), progress and
// refusals, so each test can see exactly what the engine reported.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <sys/syscall.h>

#include <fstream>

#include "checked_item.h"
#include "engine_share_fixture.h"
#include "link_swaps.h"
#include "ondel/change_engine.h"
#include "recording_hooks.h"
#include "tarn/conf.h"
#include "tarn/dornlib.h"
#include "tarn/owned_fd.h"
#include "tarn/path.h"
#include "test_support.h"

namespace {

using Ondel::ChangeEngine;
using Ondel::PropertyValue;
using tarntest::MakeDir;
using tarntest::RecordingHooks;

struct Status {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  time_t ctimeSec;
  long ctimeNsec;
};

Status StatusOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

class Engine : public tarntest::EngineShareTest {
 protected:
  // Item change, then the walk, as for a folder item with a recursion switch;
  // through hooks, or the fixture's.
  bool ChangeTree(const std::string& folder, Ondel::ChangeHooks* hooks = nullptr) {
    ChangeEngine engine(hooks != nullptr ? *hooks : hooks_, admin_, workers_);
    PropertyValue r = Item(folder);
    if (!engine.ChangeProperty(r, report_, false)) return false;
    return engine.DirPropertyRecursiveChange(r, report_, 0);
  }

  bool admin_ = true;
  RecordingHooks hooks_;
  Ondel::ChangeReport report_;
};

// What holds for one worker holds for several: the same tests with the
// walk spread over 8.
class EngineWorkers : public Engine, public ::testing::WithParamInterface<unsigned int> {
 protected:
  void SetUp() override {
    workers_ = GetParam();
    Engine::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(OneAndEight, EngineWorkers, ::testing::Values(1u, 8u));

// A log line's number names the line in the log's format, not in the
// source: a file left for its hard links is logged under 136 wherever the
// code stands.
TEST_F(Engine, AFileLeftForItsHardLinksIsLoggedUnderItsOwnNumber) {
  const std::string log = dir_ / "engine.log";
  setenv("TARN_LOG_FILE", log.c_str(), 1);
  tarntest::WriteFile(share_ + "/linked", "", 0600);
  ASSERT_EQ(link((share_ + "/linked").c_str(), (share_ + "/other").c_str()), 0);
  request_.modeSet = true;
  request_.newMode = 0644;
  ChangeEngine engine(hooks_, admin_, workers_);
  PropertyValue r = Item(share_ + "/linked");
  engine.ChangeProperty(r, report_, false);
  unsetenv("TARN_LOG_FILE");
  EXPECT_EQ(report_.FailedCodes(), std::vector<int>{Ondel::kErrorHardLinked});
  EXPECT_EQ(StatusOf(share_ + "/linked").mode, 0600u);
  // The engine's lines only (the share's folder under /tmp is logged too).
  std::vector<std::string> engineLines;
  for (const std::string& line : tarntest::ReadLines(log)) {
    if (line.rfind("TARN.Ondel.Property", 0) == 0) engineLines.push_back(line);
  }
  EXPECT_EQ(engineLines, std::vector<std::string>{"TARN.Ondel.Property:136 Left (" + share_ +
                                                  "/linked) unchanged: it has 2 hard links"});
}

TEST_P(EngineWorkers, NinePartModeIsAppliedToEachEntryFromItsOwnMode) {
  MakeDir(share_ + "/top", 0777);
  MakeDir(share_ + "/top/sub", 0757);
  tarntest::WriteFile(share_ + "/top/a", "", 0666);
  tarntest::WriteFile(share_ + "/top/sub/b", "", 0642);
  tarntest::WriteFile(share_ + "/top/sub/c", "", 04777);
  request_.multiple = true;
  request_.modeSet = true;
  request_.modeRecursive = true;
  const int parts[9] = {-1, -1, -1, -1, -1, -1, -1, 0, -1};  // clear write for others
  std::copy(parts, parts + 9, request_.modeParts);

  EXPECT_TRUE(ChangeTree(share_ + "/top"));
  EXPECT_EQ(StatusOf(share_ + "/top").mode, 0775u);
  EXPECT_EQ(StatusOf(share_ + "/top/sub").mode, 0755u);
  EXPECT_EQ(StatusOf(share_ + "/top/a").mode, 0664u);
  EXPECT_EQ(StatusOf(share_ + "/top/sub/b").mode, 0640u);
  EXPECT_EQ(StatusOf(share_ + "/top/sub/c").mode, 04775u) << "set-id bits pass through";
  EXPECT_TRUE(hooks_.errnos.empty());
}

TEST_F(Engine, ProgressAtTheFirst501stAnd1001stFile) {
  MakeDir(share_ + "/many");
  for (int i = 0; i < 1200; ++i) tarntest::WriteFile(share_ + "/many/f" + std::to_string(i), "");
  request_.modeSet = true;
  request_.newMode = 0640;
  request_.modeRecursive = true;
  EXPECT_TRUE(ChangeTree(share_ + "/many"));
  ASSERT_EQ(hooks_.progress.size(), 3u);
  for (const std::string& p : hooks_.progress) EXPECT_EQ(p.rfind(share_ + "/many/f", 0), 0u) << p;
}

TEST_P(EngineWorkers, LinksAreNeitherFollowedNorChangedAndHiddenFoldersAreSkipped) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  MakeDir(share_ + "/t");
  MakeDir(share_ + "/t/.tarn-meta");
  tarntest::WriteFile(share_ + "/t/.tarn-meta/index", "", 0600);
  tarntest::WriteFile(dir_ / "outside/file", "", 0600);
  symlink((dir_ / "outside/file").c_str(), (share_ + "/t/to-file").c_str());
  symlink((dir_ / "outside").c_str(), (share_ + "/t/to-folder").c_str());
  request_.ownerSet = true;
  request_.newUid = alice.uid;
  request_.ownerRecursive = true;
  request_.modeSet = true;
  request_.newMode = 0777;
  request_.modeRecursive = true;

  EXPECT_TRUE(ChangeTree(share_ + "/t"));
  EXPECT_EQ(StatusOf(share_ + "/t").uid, alice.uid);
  const Status outside = StatusOf(dir_ / "outside/file");
  EXPECT_EQ(outside.uid, 0u);
  EXPECT_EQ(outside.mode, 0600u);
  EXPECT_EQ(StatusOf(dir_ / "outside").uid, 0u);
  EXPECT_EQ(StatusOf(share_ + "/t/to-file").uid, 0u) << "the link itself is not changed";
  EXPECT_EQ(StatusOf(share_ + "/t/.tarn-meta/index").mode, 0600u);
  EXPECT_EQ(StatusOf(share_ + "/t/.tarn-meta").uid, 0u);
}

TEST_F(Engine, OwnerRulesAndGroupOnlyChanges) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  MakeDir(share_ + "/g");
  tarntest::WriteFile(share_ + "/g/alices", "", 0644);
  tarntest::WriteFile(share_ + "/g/bobs", "", 0644);
  chown((share_ + "/g/alices").c_str(), alice.uid, alice.gid);
  chown((share_ + "/g/bobs").c_str(), bob.uid, bob.gid);
  const gid_t staff = getgrnam(tarntest::kStaffGroup)->gr_gid;

  // An administrator's group-only change keeps every entry's own owner.
  request_.groupSet = true;
  request_.newGid = staff;
  request_.ownerRecursive = true;
  EXPECT_TRUE(ChangeTree(share_ + "/g"));
  EXPECT_EQ(StatusOf(share_ + "/g/alices").uid, alice.uid);
  EXPECT_EQ(StatusOf(share_ + "/g/bobs").uid, bob.uid);
  EXPECT_EQ(StatusOf(share_ + "/g/bobs").gid, staff);

  // Someone else's item: a non-administrator changes nothing, and that is no failure.
  admin_ = false;
  PropertyValue request;
  request.actingUid = alice.uid;
  request.modeSet = true;
  request.newMode = 0600;
  request_ = request;
  ChangeEngine engine(hooks_, admin_);
  PropertyValue r = Item(share_ + "/g/bobs");
  EXPECT_TRUE(engine.ChangeProperty(r, report_, false));
  EXPECT_EQ(StatusOf(share_ + "/g/bobs").mode, 0644u);
  // Their own item: the mode is applied, an ownership change is not.
  request_.ownerSet = true;
  request_.newUid = bob.uid;
  r = Item(share_ + "/g/alices");
  EXPECT_TRUE(engine.ChangeProperty(r, report_, false));
  EXPECT_EQ(StatusOf(share_ + "/g/alices").mode, 0600u);
  EXPECT_EQ(StatusOf(share_ + "/g/alices").uid, alice.uid);
}

TEST_P(EngineWorkers, AFailedChangeEndsItsFolderOnlyAndTheParentGoesOn) {
  MakeDir(share_ + "/p", 0700);
  MakeDir(share_ + "/p/bad", 0700);
  MakeDir(share_ + "/p/good", 0700);
  tarntest::WriteFile(share_ + "/p/bad/locked", "", 0600);
  tarntest::WriteFile(share_ + "/p/good/f", "", 0600);
  ASSERT_EQ(tarntest::Run({"/usr/bin/chattr", "+i", share_ + "/p/bad/locked"}).exitCode, 0);
  request_.modeSet = true;
  request_.newMode = 0750;
  request_.modeRecursive = true;

  const bool result = ChangeTree(share_ + "/p");
  tarntest::Run({"/usr/bin/chattr", "-i", share_ + "/p/bad/locked"});
  EXPECT_TRUE(result) << "a nested failure is the nested walk's own";
  EXPECT_EQ(hooks_.errnos, std::vector<int>{EPERM});
  EXPECT_EQ(report_.FailedCodes(), std::vector<int>{EPERM});
  EXPECT_EQ(StatusOf(share_ + "/p/bad").mode, 0700u) << "a folder whose walk failed is left as it was";
  EXPECT_EQ(StatusOf(share_ + "/p/good/f").mode, 0750u);
  EXPECT_EQ(StatusOf(share_ + "/p/good").mode, 0750u);
  EXPECT_EQ(StatusOf(share_ + "/p").mode, 0750u);
}

TEST_F(Engine, TheStopFlagEndsTheWalkAfterTheCurrentFile) {
  MakeDir(share_ + "/s");
  for (int i = 0; i < 2000; ++i) tarntest::WriteFile(share_ + "/s/f" + std::to_string(i), "", 0600);
  request_.modeSet = true;
  request_.newMode = 0644;
  request_.modeRecursive = true;
  hooks_.stopAfterProgress = 2;

  EXPECT_FALSE(ChangeTree(share_ + "/s"));
  int changed = 0;
  for (int i = 0; i < 2000; ++i) changed += StatusOf(share_ + "/s/f" + std::to_string(i)).mode == 0644u;
  EXPECT_EQ(changed, 501) << "stopped right after the file whose progress raised the flag";
  EXPECT_EQ(StatusOf(share_ + "/s").mode, 0644u) << "changed as an item before the walk";
}

TEST_F(Engine, SetIdModeAskedForSurvivesTheOwnerChange) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  tarntest::WriteFile(share_ + "/prog", "", 0755);
  request_.modeSet = true;
  request_.newMode = 06755;
  request_.ownerSet = true;
  request_.newUid = alice.uid;
  ChangeEngine engine(hooks_, admin_);
  PropertyValue r = Item(share_ + "/prog");
  EXPECT_TRUE(engine.ChangeProperty(r, report_, false));
  EXPECT_EQ(StatusOf(share_ + "/prog").uid, alice.uid);
  EXPECT_EQ(StatusOf(share_ + "/prog").mode, 06755u);

  // Kept from the old mode (nine-part form), set-id bits are cleared by the
  // ownership change as the kernel does.
  tarntest::WriteFile(share_ + "/planted", "", 04755);
  PropertyValue nine;
  nine.multiple = true;
  nine.modeSet = true;
  std::fill(nine.modeParts, nine.modeParts + 9, -1);
  nine.modeParts[0] = 1;
  nine.ownerSet = true;
  nine.newUid = alice.uid;
  request_ = nine;
  r = Item(share_ + "/planted");
  EXPECT_TRUE(engine.ChangeProperty(r, report_, false));
  EXPECT_EQ(StatusOf(share_ + "/planted").mode, 0755u);
}

TEST_P(EngineWorkers, ATreeThatAlreadyHasTheChangeIsNotWrittenAgain) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  MakeDir(share_ + "/same");
  MakeDir(share_ + "/same/d");
  tarntest::WriteFile(share_ + "/same/d/f", "", 0600);
  tarntest::WriteFile(share_ + "/same/setid", "", 02755);
  request_.modeSet = true;
  request_.multiple = true;
  std::fill(request_.modeParts, request_.modeParts + 9, -1);
  request_.modeParts[1] = 1;  // owner write
  request_.modeRecursive = true;
  request_.ownerSet = true;
  request_.newUid = alice.uid;
  request_.ownerRecursive = true;
  ASSERT_TRUE(ChangeTree(share_ + "/same"));
  const Status first[] = {StatusOf(share_ + "/same/d/f"), StatusOf(share_ + "/same/d"), StatusOf(share_ + "/same")};
  EXPECT_EQ(first[0].uid, alice.uid);
  usleep(20000);
  ASSERT_TRUE(ChangeTree(share_ + "/same"));
  const Status second[] = {StatusOf(share_ + "/same/d/f"), StatusOf(share_ + "/same/d"), StatusOf(share_ + "/same")};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i].ctimeSec, second[i].ctimeSec) << i;
    EXPECT_EQ(first[i].ctimeNsec, second[i].ctimeNsec) << i;
  }
}

TEST_P(EngineWorkers, ATreeDeeperThanPathMaxIsChangedCompletely) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  MakeDir(share_ + "/deep");
  int fd = open((share_ + "/deep").c_str(), O_RDONLY | O_DIRECTORY);
  const std::string name(40, 'd');
  for (int level = 0; level < 2000; ++level) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << level;
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_EQ(close(openat(fd, "leaf", O_CREAT | O_WRONLY, 0644)), 0);
  request_.ownerSet = true;
  request_.newUid = alice.uid;
  request_.ownerRecursive = true;
  EXPECT_TRUE(ChangeTree(share_ + "/deep"));
  struct stat st {};
  ASSERT_EQ(fstatat(fd, "leaf", &st, 0), 0);
  EXPECT_EQ(st.st_uid, alice.uid);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_uid, alice.uid);
  close(fd);
  EXPECT_TRUE(hooks_.errnos.empty());
}

TEST_P(EngineWorkers, ATreeDeeperThanTheHandlesAllowEndsThatBranchWithAnErrorItem) {
  MakeDir(share_ + "/deep");
  std::string path = share_ + "/deep";
  for (int level = 0; level < 100; ++level) {
    path += "/d";
    MakeDir(path);
  }
  tarntest::WriteFile(share_ + "/deep/f", "", 0600);
  request_.modeSet = true;
  request_.newMode = 0750;
  request_.modeRecursive = true;
  const int status = tarntest::InChild([&] {
    rlimit few = {40, 40};  // a hard limit the walk cannot raise
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
    ChangeTree(share_ + "/deep");
    if (hooks_.errnos.empty() || hooks_.errnos[0] != EMFILE) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0) << "2 setrlimit, 3 no EMFILE error item";
  EXPECT_EQ(StatusOf(share_ + "/deep/f").mode, 0750u) << "the rest of the tree is still changed";
}

TEST_P(EngineWorkers, ATreeDeeperThanTheWalkGoesEndsThatBranchWithAnErrorItemNotACrash) {
  MakeDir(share_ + "/abyss");
  int fd = open((share_ + "/abyss").c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < 6000; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  close(fd);
  tarntest::WriteFile(share_ + "/abyss/f", "", 0600);
  request_.modeSet = true;
  request_.newMode = 0750;
  request_.modeRecursive = true;
  EXPECT_TRUE(ChangeTree(share_ + "/abyss"));
  EXPECT_EQ(hooks_.errnos, std::vector<int>{ENAMETOOLONG});
  EXPECT_EQ(StatusOf(share_ + "/abyss/f").mode, 0750u);
}

// While an administrator's walk runs, another user keeps swapping a file and
// a folder of the tree for links to a folder outside the share. Nothing
// outside may change.
TEST_P(EngineWorkers, SwappingEntriesForLinksNeverLeadsTheWalkOutside) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  const std::string outside = dir_ / "outside";
  for (int i = 0; i < 50; ++i) tarntest::WriteFile(outside + "/o" + std::to_string(i), "", 0600);
  MakeDir(share_ + "/race", 0777);
  for (int i = 0; i < 200; ++i) {
    MakeDir(share_ + "/race/d" + std::to_string(i), 0777);
    tarntest::WriteFile(share_ + "/race/d" + std::to_string(i) + "/f", "", 0666);
  }
  chown((share_ + "/race").c_str(), bob.uid, bob.gid);

  const pid_t swapper = fork();
  if (swapper == 0) {
    if (setgid(bob.gid) != 0 || setuid(bob.uid) != 0) _exit(1);
    const std::string race = share_ + "/race";
    for (int round = 0;; ++round) {
      const std::string d = race + "/d" + std::to_string(round % 200);
      tarntest::SwapInLinksOut(d, outside);
    }
  }
  request_.ownerSet = true;
  request_.newUid = alice.uid;
  request_.ownerRecursive = true;
  request_.modeSet = true;
  request_.newMode = 0700;
  request_.modeRecursive = true;
  for (int run = 0; run < 20; ++run) ChangeTree(share_ + "/race");
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);

  const Status folder = StatusOf(outside);
  EXPECT_EQ(folder.uid, 0u);
  EXPECT_EQ(folder.mode, 0755u);
  for (int i = 0; i < 50; ++i) {
    const Status st = StatusOf(outside + "/o" + std::to_string(i));
    EXPECT_EQ(st.uid, 0u) << i;
    EXPECT_EQ(st.mode, 0600u) << i;
  }
}

// While an administrator's walk gives files one mode and folders another,
// the owner of a folder in the tree keeps exchanging a file and a folder of
// it (one rename, so each name always exists). Whatever the walk decided for
// an entry must land on that very entry: a folder never gets a file's mode
// nor a file a folder's (which here carries a set-group-id bit).
TEST_P(EngineWorkers, AnEntrySwappedWhileTheWalkDecidesGetsNoModeDecidedForAnother) {
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  const int pairs = 400;
  MakeDir(share_ + "/swap", 0777);
  for (int i = 0; i < pairs; ++i) {
    tarntest::WriteFile(share_ + "/swap/f" + std::to_string(i), "", 0644);
    MakeDir(share_ + "/swap/d" + std::to_string(i), 0755);
    chown((share_ + "/swap/f" + std::to_string(i)).c_str(), bob.uid, bob.gid);
    chown((share_ + "/swap/d" + std::to_string(i)).c_str(), bob.uid, bob.gid);
  }
  chown((share_ + "/swap").c_str(), bob.uid, bob.gid);

  const pid_t swapper = fork();
  if (swapper == 0) {
    if (setgid(bob.gid) != 0 || setuid(bob.uid) != 0) _exit(1);
    const int folder = open((share_ + "/swap").c_str(), O_RDONLY | O_DIRECTORY);
    for (int round = 0;; ++round) {
      const std::string n = std::to_string(round % pairs);
      syscall(SYS_renameat2, folder, ("f" + n).c_str(), folder, ("d" + n).c_str(), RENAME_EXCHANGE);
    }
  }
  // Each run writes every entry it reaches: the modes alternate. A wrong
  // mode is looked for after every run, before a later run can mend it.
  const std::set<uint32_t> fileModes = {0644, 0640, 0604};
  const std::set<uint32_t> folderModes = {0755, 02750, 02705};
  request_.modeSet = true;
  request_.modeRecursive = true;
  request_.folderModeSet = true;
  int wrong = 0;
  std::string example;
  for (int run = 0; run < 30; ++run) {
    request_.newMode = run % 2 == 0 ? 0640 : 0604;
    request_.folderMode = run % 2 == 0 ? 02750 : 02705;
    ChangeTree(share_ + "/swap");
    for (int i = 0; i < pairs; ++i) {
      for (const char* prefix : {"/swap/f", "/swap/d"}) {
        const std::string p = share_ + prefix + std::to_string(i);
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) continue;  // between the two halves of an exchange
        const std::set<uint32_t>& allowed = S_ISDIR(st.st_mode) ? folderModes : fileModes;
        if (allowed.count(st.st_mode & 07777) != 0) continue;
        ++wrong;
        char text[32];
        snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
        if (example.empty()) example = p + (S_ISDIR(st.st_mode) ? " (folder) " : " (file) ") + text;
      }
    }
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_EQ(wrong, 0) << "for instance " << example;
}

// A user's own folder that they may read but not search is listed and
// changed by their walk, whether or not others may rename entries in the
// folder that holds it (each file there is then reached by a handle). The
// mode asked is the item's own, so that the item stays as it is.
TEST_P(EngineWorkers, AUsersUnsearchableFolderIsChangedBelowAFolderOthersMayWrite) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  for (const mode_t mode : {0755u, 0777u}) {
    const std::string top = share_ + "/own" + std::to_string(mode);
    MakeDir(top, mode);
    MakeDir(top + "/s", 0600);
    tarntest::WriteFile(top + "/f", "", 0600);
    for (const char* p : {"", "/s", "/f"}) chown((top + p).c_str(), alice.uid, alice.gid);
    const int status = tarntest::InChild([&] {
      if (DornLibUGIDSet(nullptr, alice.name.c_str()) != 0) return 2;
      RecordingHooks hooks;
      ChangeEngine engine(hooks, false, workers_);
      PropertyValue r = Item(top);
      r.modeSet = true;
      r.newMode = static_cast<int32_t>(mode);
      r.modeRecursive = true;
      r.actingUid = alice.uid;
      if (!engine.ChangeProperty(r, report_, false)) return 3;
      engine.DirPropertyRecursiveChange(r, report_, 0);
      return hooks.errnos.empty() ? 0 : 10 + hooks.errnos[0];
    });
    EXPECT_EQ(status, 0) << std::oct << mode << ": 2 no switch, 3 the item, 10 + errno of the first error item";
    EXPECT_EQ(StatusOf(top + "/s").mode, mode) << std::oct << mode;
    EXPECT_EQ(StatusOf(top + "/f").mode, mode) << std::oct << mode;
  }
}

// A tree of folders wide enough for every worker to take some.
void MakeWideTree(const std::string& top, int folders, int files) {
  MakeDir(top);
  for (int d = 0; d < folders; ++d) {
    const std::string folder = top + "/d" + std::to_string(d);
    MakeDir(folder);
    for (int f = 0; f < files; ++f) tarntest::WriteFile(folder + "/f" + std::to_string(f), "", 0600);
  }
}

// The walk's entries counted, and how many had changed when the flag went
// up (the worker that crosses the progress count may be held up by a busy
// machine before it writes the progress, while the others go on): what the
// workers change after that is what the bound is about.
struct CountingStopHooks : RecordingHooks {
  Ondel::WalkTally tally;
  Json::Value atStop;
  Ondel::WalkTally* Tally() override { return &tally; }
  void WriteProgress(const char* path) override {
    RecordingHooks::WriteProgress(path);
    if (atStop.isNull() && StopRequested()) tally.AddSummary(atStop);
  }
};

TEST_F(Engine, TheStopFlagEndsEveryWorkerAfterItsCurrentFile) {
  MakeWideTree(share_ + "/s", 40, 100);
  request_.modeSet = true;
  request_.newMode = 0644;
  request_.modeRecursive = true;
  CountingStopHooks hooks;
  hooks.stopAfterProgress = 1;  // the first file of the walk writes progress
  workers_ = 8;

  EXPECT_FALSE(ChangeTree(share_ + "/s", &hooks));
  int changed = 0;
  for (int d = 0; d < 40; ++d) {
    const std::string folder = share_ + "/s/d" + std::to_string(d);
    for (int f = 0; f < 100; ++f) changed += StatusOf(folder + "/f" + std::to_string(f)).mode == 0644u;
  }
  EXPECT_GE(changed, 1);
  EXPECT_LT(changed, 4000) << "the walk ended early";
  Json::Value end;
  hooks.tally.AddSummary(end);
  ASSERT_FALSE(hooks.atStop.isNull());
  EXPECT_LE(end["summary"]["changed"].asUInt64() - hooks.atStop["summary"]["changed"].asUInt64(), 8u)
      << "each worker ends after the entry it was changing";
}

// The lines of /proc/thread-self/status that say who a thread acts as.
std::string ThreadIdentity() {
  std::ifstream in("/proc/thread-self/status");
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    for (const char* key :
         {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"}) {
      if (line.rfind(key, 0) == 0) kept += line + "\n";
    }
  }
  return kept;
}

// Every worker asks whether to stop after each file: the first time a thread
// other than the walk's own asks, its identity is kept.
struct IdentityHooks : RecordingHooks {
  mutable std::map<long, std::string> identities;  // by thread id, the walk's own thread left out
  bool StopRequested() const override {
    const long tid = syscall(SYS_gettid);
    if (tid != getpid() && identities.count(tid) == 0) identities[tid] = ThreadIdentity();
    return RecordingHooks::StopRequested();
  }
};

// The workers are started after the switch to the requesting user, and act
// with exactly its ids, groups and capabilities (capabilities are the
// thread's own on Linux, so this is what a worker would lose were it started
// before).
TEST_F(Engine, WorkersActWithTheSwitchedIdentityAndCapabilities) {
  TARN_REQUIRE_USER(admin, tarntest::kAdmin);
  // Enough folders and files that the other workers get folders to walk
  // even on a machine of two processors.
  MakeWideTree(share_ + "/who", 64, 200);
  const int status = tarntest::InChild([&] {
    if (DornLibUGIDSet(nullptr, admin.name.c_str()) != 0) return 2;
    const std::string own = ThreadIdentity();
    if (own.find("Uid:\t" + std::to_string(admin.uid)) == std::string::npos) return 3;
    IdentityHooks hooks;
    ChangeEngine engine(hooks, true, 8);
    PropertyValue r = Item(share_ + "/who");
    r.modeSet = true;
    r.newMode = 0640;
    r.modeRecursive = true;
    r.actingUid = admin.uid;
    engine.ChangeProperty(r, report_, false);
    engine.DirPropertyRecursiveChange(r, report_, 0);
    if (hooks.identities.empty()) return 4;
    for (const auto& identity : hooks.identities) {
      if (identity.second != own) return 5;
    }
    return hooks.errnos.empty() ? 0 : 6;
  });
  EXPECT_EQ(status, 0) << "2 no switch, 3 not the admin's uid, 4 no other worker thread walked, 5 a worker's "
                          "identity differs, 6 error items";
  EXPECT_EQ(StatusOf(share_ + "/who/d63/f199").mode, 0640u);
}

}  // namespace
