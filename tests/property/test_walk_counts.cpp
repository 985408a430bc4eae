// What the change engine counts: every entry once (changed, already right,
// skipped, failed), the same for a change and for its preview, which writes
// nothing; the pre-pass count meets exactly the entries the walk meets; and
// the two mode choices that came with the counts (chmod's X, a folder mode).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "checked_item.h"
#include "engine_share_fixture.h"
#include "ondel/change_engine.h"
#include "ondel/change_engine_decisions.h"
#include "ondel/walk_tally.h"
#include "recording_hooks.h"
#include "scratch_mount.h"
#include "tarn/conf.h"
#include "tarn/owned_fd.h"
#include "tarn/path.h"
#include "test_support.h"

namespace {

using Ondel::ChangeEngine;
using Ondel::ChangeReport;
using Ondel::PropertyValue;
using Ondel::WalkTally;
using tarntest::MakeDir;

struct CountingHooks : tarntest::RecordingHooks {
  WalkTally tally;
  int countWrites = 0;
  // The threads that walked: the engine asks for the stop flag after each
  // entry.
  mutable std::set<std::thread::id> threads;
  // Asks while only one thread has walked that are held 2 ms each: a walk
  // of this small tree is faster than the other workers wake, and held,
  // its first worker hands them folders however fast the machine.
  mutable int holdWhileAlone = 0;
  WalkTally* Tally() override { return &tally; }
  void WriteCounts() override { ++countWrites; }
  bool StopRequested() const override {
    threads.insert(std::this_thread::get_id());
    if (threads.size() == 1 && holdWhileAlone > 0) {
      --holdWhileAlone;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return RecordingHooks::StopRequested();
  }
};

// The failed entries of a summary or preview as a set of (path below
// prefix, code): their order across workers is not fixed.
std::multiset<std::string> FailedBelow(const Json::Value& items, const std::string& prefix) {
  std::multiset<std::string> failed;
  for (const Json::Value& item : items) {
    const std::string path = item["path"].asString();
    failed.insert((path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : "outside:" + path) + " " +
                  std::to_string(item["code"].asInt()));
  }
  return failed;
}

struct Stamp {
  mode_t mode;
  time_t ctimeSec;
  long ctimeNsec;
  bool operator==(const Stamp& o) const { return mode == o.mode && ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec; }
};

Stamp StampOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return {st.st_mode & 07777, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

class WalkCounts : public tarntest::EngineShareTest {
 protected:
  void SetUp() override {
    EngineShareTest::SetUp();
    if (IsSkipped()) return;
    request_.modeSet = true;
    request_.newMode = 0644;
    request_.folderModeSet = true;
    request_.folderMode = 0755;
    request_.modeRecursive = true;
  }

  // The pre-pass, then the item's change and its walk, as the handler runs
  // them; the pre-pass's total (with the item).
  uint64_t ChangeTree(const std::string& folder, CountingHooks& hooks, ChangeReport& work) {
    ChangeEngine engine(hooks, true, workers_);
    PropertyValue r = Item(folder);
    const uint64_t total = 1 + engine.CountTree(r);
    if (engine.ChangeProperty(r, work, false)) engine.DirPropertyRecursiveChange(r, work, 0);
    return total;
  }

  // top (0700): a 0600, b 0644 (already right), a link out of the share, a
  // hidden metadata folder, sub (0755, already right) with c 0600, and a
  // tmpfs mounted at mnt.
  void MakeMixedTree() {
    MakeDir(share_ + "/top", 0700);
    tarntest::WriteFile(share_ + "/top/a", "", 0600);
    tarntest::WriteFile(share_ + "/top/b", "", 0644);
    tarntest::WriteFile(dir_ / "outside/f", "", 0600);
    ASSERT_EQ(symlink((dir_ / "outside/f").c_str(), (share_ + "/top/link").c_str()), 0);
    MakeDir(share_ + "/top/.tarn-meta", 0700);
    tarntest::WriteFile(share_ + "/top/.tarn-meta/index", "", 0600);
    MakeDir(share_ + "/top/sub", 0755);
    tarntest::WriteFile(share_ + "/top/sub/c", "", 0600);
    mount_.reset(new tarntest::ScratchMount(share_ + "/top/mnt", "tmpfs"));
    if (!mount_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    tarntest::WriteFile(share_ + "/top/mnt/m", "", 0600);
  }

  // A tree wide enough that idle workers take folders: 48 folders of 20
  // files to change and one already right, with a link out of the share in
  // each, a hidden metadata folder in every eighth, a locked file that ends
  // the walk of two of them, a nested chain in one and another mount in
  // one.
  void MakeWideTree(const std::string& top) {
    MakeDir(top, 0700);
    for (int d = 0; d < 48; ++d) {
      const std::string folder = top + "/d" + std::to_string(d);
      MakeDir(folder, 0700);
      for (int f = 0; f < 20; ++f) tarntest::WriteFile(folder + "/f" + std::to_string(f), "", 0600);
      tarntest::WriteFile(folder + "/right", "", 0644);
      ASSERT_EQ(symlink((dir_ / "outside/f").c_str(), (folder + "/link").c_str()), 0);
      if (d % 8 == 0) MakeDir(folder + "/.tarn-meta", 0700);
      if (d == 5 || d == 17) {
        tarntest::WriteFile(folder + "/locked", "", 0600);
        ASSERT_EQ(tarntest::Run({"/usr/bin/chattr", "+i", folder + "/locked"}).exitCode, 0);
        locked_.push_back(folder + "/locked");
      }
    }
    MakeDir(top + "/d30/a", 0700);
    MakeDir(top + "/d30/a/b", 0700);
    tarntest::WriteFile(top + "/d30/a/b/deep", "", 0600);
    mounts_.emplace_back(new tarntest::ScratchMount(top + "/d40/mnt", "tmpfs"));
    if (!mounts_.back()->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    tarntest::WriteFile(top + "/d40/mnt/m", "", 0600);
  }
  void TearDown() override {
    for (const std::string& path : locked_) tarntest::Run({"/usr/bin/chattr", "-i", path});
  }

  std::vector<std::string> locked_;
  std::vector<std::unique_ptr<tarntest::ScratchMount>> mounts_;
  std::unique_ptr<tarntest::ScratchMount> mount_;
};

TEST_F(WalkCounts, AChangeAndItsPreviewCountTheSameEntriesAndOnlyTheChangeWrites) {
  MakeMixedTree();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::vector<std::string> names = {"top", "top/a", "top/b", "top/sub", "top/sub/c", "top/mnt/m", "outside"};
  std::vector<Stamp> before;
  for (const std::string& n : names) before.push_back(StampOf(n == "outside" ? dir_ / "outside/f" : share_ + "/" + n));

  CountingHooks previewHooks;
  ChangeReport previewWork;
  request_.dryRun = true;
  const uint64_t total = ChangeTree(share_ + "/top", previewHooks, previewWork);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(StampOf(names[i] == "outside" ? dir_ / "outside/f" : share_ + "/" + names[i]) == before[i])
        << names[i] << ": a preview writes nothing";
  }

  CountingHooks setHooks;
  ChangeReport setWork;
  request_.dryRun = false;
  EXPECT_EQ(ChangeTree(share_ + "/top", setHooks, setWork), total);
  EXPECT_EQ(tarntest::ModeOf(share_ + "/top"), 0755u) << "the folder mode";
  EXPECT_EQ(tarntest::ModeOf(share_ + "/top/a"), 0644u);
  EXPECT_EQ(tarntest::ModeOf(share_ + "/top/sub/c"), 0644u);
  EXPECT_EQ(tarntest::ModeOf(share_ + "/top/mnt/m"), 0600u) << "another mount is not entered";
  EXPECT_EQ(tarntest::ModeOf(dir_ / "outside/f"), 0600u) << "a link is not followed";

  // top, a, b, link, .tarn-meta, sub, c, mnt.
  EXPECT_EQ(total, 8u);
  const Json::Value preview = previewHooks.tally.Preview();
  EXPECT_EQ(preview, tarntest::ParseJson(R"({"files": 2, "folders": 1, "unchanged": 2, "links": 1, "mounts": 1,
      "hidden": 1, "notOwned": 0, "failed": 0, "failedItems": []})"));
  EXPECT_EQ(previewHooks.errnos, setHooks.errnos) << "the same error items (the mount's)";
  Json::Value summary(Json::objectValue);
  setHooks.tally.AddSummary(summary);
  EXPECT_EQ(summary, tarntest::ParseJson(R"({"summary": {"changed": 3, "unchanged": 2, "skipped": 3, "failed": 0},
      "failedItems": [], "failedCount": 0})"));
  EXPECT_EQ(setHooks.tally.Done(), total);
  Json::Value progress(Json::objectValue);
  setHooks.tally.SetTotal(total);
  setHooks.tally.AddProgress(progress);
  EXPECT_EQ(progress, tarntest::ParseJson(R"({"done": 8, "total": 8})"));
}

TEST_F(WalkCounts, FailedEntriesKeepTheirEscapedPathsAndCodes) {
  const std::string odd = "bad\x01\xff";
  MakeDir(share_ + "/p", 0700);
  MakeDir(share_ + "/p/" + odd, 0700);
  tarntest::WriteFile(share_ + "/p/" + odd + "/locked", "", 0600);
  tarntest::WriteFile(share_ + "/p/ok", "", 0600);
  ASSERT_EQ(tarntest::Run({"/usr/bin/chattr", "+i", share_ + "/p/" + odd + "/locked"}).exitCode, 0);
  CountingHooks hooks;
  ChangeReport work;
  const uint64_t total = ChangeTree(share_ + "/p", hooks, work);
  tarntest::Run({"/usr/bin/chattr", "-i", share_ + "/p/" + odd + "/locked"});

  EXPECT_EQ(total, 4u);
  Json::Value summary(Json::objectValue);
  hooks.tally.AddSummary(summary);
  // The locked file fails and ends its folder's walk, so that folder is
  // neither changed nor counted.
  EXPECT_EQ(summary["summary"], tarntest::ParseJson(R"({"changed": 2, "unchanged": 0, "skipped": 0, "failed": 1})"));
  ASSERT_EQ(summary["failedItems"].size(), 1u);
  EXPECT_EQ(summary["failedItems"][0]["path"].asString(), share_ + "/p/bad\\x01\\xff/locked");
  EXPECT_EQ(summary["failedItems"][0]["code"].asInt(), EPERM) << "the error item's code";
  EXPECT_EQ(work.FailedCodes(), std::vector<int>{EPERM}) << "the report has the failed entry's code";
}

TEST_F(WalkCounts, TheCountsAreWrittenEveryFiveHundredEntries) {
  MakeDir(share_ + "/many");
  for (int i = 0; i < 1200; ++i) tarntest::WriteFile(share_ + "/many/f" + std::to_string(i), "", 0600);
  CountingHooks hooks;
  ChangeReport work;
  EXPECT_EQ(ChangeTree(share_ + "/many", hooks, work), 1201u);
  EXPECT_EQ(hooks.countWrites, 2) << "after 500 and 1,000 entries";
  EXPECT_EQ(hooks.progress.size(), 3u) << "the path's progress is as before";
}

// The preview, the pre-pass and the change count the same with eight
// workers as with one, on identical trees; only the order of the failed
// entries may differ.
TEST_F(WalkCounts, EightWorkersCountWhatOneCounts) {
  tarntest::WriteFile(dir_ / "outside/f", "", 0600);
  struct Run {
    unsigned int workers = 1;
    std::string top;
    uint64_t previewTotal = 0, setTotal = 0, done = 0;
    Json::Value preview, summary;
    std::vector<int> errnos;
    size_t threads = 0;
  } runs[2];
  runs[0].workers = 1;
  runs[0].top = share_ + "/one";
  runs[1].workers = 8;
  runs[1].top = share_ + "/eight";
  for (Run& run : runs) {
    MakeWideTree(run.top);
    if (HasFatalFailure() || IsSkipped()) return;
    workers_ = run.workers;
    CountingHooks previewHooks;
    ChangeReport previewWork;
    request_.dryRun = true;
    run.previewTotal = ChangeTree(run.top, previewHooks, previewWork);
    run.preview = previewHooks.tally.Preview();

    CountingHooks setHooks;
    if (run.workers > 1) setHooks.holdWhileAlone = 100;
    ChangeReport setWork;
    request_.dryRun = false;
    run.setTotal = ChangeTree(run.top, setHooks, setWork);
    run.done = setHooks.tally.Done();
    setHooks.tally.AddSummary(run.summary);
    run.errnos = setHooks.errnos;
    std::sort(run.errnos.begin(), run.errnos.end());
    run.threads = setHooks.threads.size();
  }
  const Run& one = runs[0];
  const Run& eight = runs[1];
  EXPECT_GT(eight.threads, 1u) << "the folders were shared among the workers";
  // The item, 48 folders of 20 files, right and link, 6 hidden, 2 locked,
  // a, b and deep, mnt.
  EXPECT_EQ(one.previewTotal, 1u + 48 * 23 + 6 + 2 + 3 + 1);
  EXPECT_EQ(eight.previewTotal, one.previewTotal) << "the pre-pass";
  EXPECT_EQ(eight.setTotal, one.setTotal);
  EXPECT_LT(one.done, one.setTotal) << "a locked file ends its folder's walk";
  EXPECT_EQ(eight.done, one.done) << "the entries the change met";
  for (const char* key : {"files", "folders", "unchanged", "links", "mounts", "hidden", "notOwned", "failed"}) {
    EXPECT_EQ(eight.preview[key], one.preview[key]) << "preview " << key;
  }
  EXPECT_EQ(FailedBelow(eight.preview["failedItems"], eight.top), FailedBelow(one.preview["failedItems"], one.top));
  EXPECT_EQ(eight.summary["summary"], one.summary["summary"]);
  EXPECT_EQ(eight.summary["failedCount"], one.summary["failedCount"]);
  EXPECT_EQ(FailedBelow(eight.summary["failedItems"], eight.top), FailedBelow(one.summary["failedItems"], one.top));
  EXPECT_EQ(
      FailedBelow(one.summary["failedItems"], one.top),
      (std::multiset<std::string>{"/d17/locked " + std::to_string(EPERM), "/d5/locked " + std::to_string(EPERM)}));
  EXPECT_EQ(eight.errnos, one.errnos) << "the error items: the locked files and the mount";
  for (const char* name : {"/d0/f0", "/d30/a/b/deep", "/d47/f19", "/d30", "/d5/f0"}) {
    EXPECT_EQ(tarntest::ModeOf(eight.top + name), tarntest::ModeOf(one.top + name)) << name;
  }
}

// One worker writes a path at the first of every 500 files of each
// folder's walk (so once per folder of a few files), as the walk always
// has; eight count the files of the whole walk together and write a path
// every 4,000 of them and the counts every 4,000 entries, whatever the
// folders.
TEST_F(WalkCounts, EightWorkersWriteTheTaskStoreNoMoreOftenThanOne) {
  MakeDir(share_ + "/small");
  for (int d = 0; d < 2000; ++d) {
    const std::string folder = share_ + "/small/d" + std::to_string(d);
    MakeDir(folder);
    for (int f = 0; f < 3; ++f) tarntest::WriteFile(folder + "/f" + std::to_string(f), "", 0600);
  }
  const struct {
    unsigned int workers;
    size_t paths;
    int counts;
  } cases[] = {{1, 2000, 16}, {8, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers");
    workers_ = c.workers;
    request_.newMode = c.workers == 1 ? 0644 : 0640;  // each run writes every file
    CountingHooks hooks;
    ChangeReport work;
    EXPECT_EQ(ChangeTree(share_ + "/small", hooks, work), 8001u);
    EXPECT_EQ(hooks.progress.size(), c.paths);
    EXPECT_EQ(hooks.countWrites, c.counts) << "8,001 entries";
    EXPECT_EQ(tarntest::ModeOf(share_ + "/small/d1999/f2"), static_cast<unsigned int>(request_.newMode));
  }
}

// An item whose own change was made stays changed when its walk fails
// after (the change made it unreadable): an undo puts it back. One that was
// not changed moves to the failed entries. Either way it is one entry.
TEST(WalkTallyCounts, AnItemThatFailsLaterIsToldOnceAndFailedItemsStopAtAThousand) {
  const struct {
    const char* label;
    bool changed;
    const char* summary;
  } cases[] = {
      {"changed", true, R"({"changed": 1, "unchanged": 1, "skipped": 0, "failed": 1})"},
      {"already right", false, R"({"changed": 0, "unchanged": 1, "skipped": 0, "failed": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WalkTally tally;
    if (c.changed) {
      tally.Changed(true, true);
    } else {
      tally.Unchanged(true);
    }
    tally.Unchanged();
    tally.ItemFailedLater("/s/top", 407);
    tally.ItemFailedLater("/s/top", 407);  // counted once
    Json::Value work(Json::objectValue);
    tally.AddSummary(work);
    EXPECT_EQ(work["summary"], tarntest::ParseJson(c.summary));
    EXPECT_EQ(work["failedItems"], tarntest::ParseJson(R"([{"path": "/s/top", "code": 407}])"));
    EXPECT_EQ(work["failedCount"], 1);
    EXPECT_EQ(tally.Done(), 2u) << "two entries";
    EXPECT_EQ(tally.Preview()["failed"], 1);
  }

  WalkTally tally;
  for (int i = 0; i < 1005; ++i) tally.Failed(("/s/f" + std::to_string(i)).c_str(), 401);
  Json::Value work(Json::objectValue);
  tally.AddSummary(work);
  EXPECT_EQ(work["failedItems"].size(), 1000u);
  EXPECT_EQ(work["failedItems"][999]["path"].asString(), "/s/f999");
  EXPECT_EQ(work["failedCount"].asUInt64(), 1005u);
}

// Entries left for their hard links are skipped and listed with their code;
// a summary or preview without one is as it always was.
TEST(WalkTallyCounts, EntriesLeftForTheirHardLinksAreSkippedAndListed) {
  WalkTally none;
  none.Changed(false);
  Json::Value plain(Json::objectValue);
  none.AddSummary(plain);
  EXPECT_EQ(plain, tarntest::ParseJson(R"({"summary": {"changed": 1, "unchanged": 0, "skipped": 0, "failed": 0},
      "failedItems": [], "failedCount": 0})"));
  EXPECT_FALSE(none.Preview().isMember("hardLinks"));
  EXPECT_FALSE(none.Preview().isMember("skippedItems"));

  WalkTally tally;
  tally.LeftForHardLinks("/s/top/link\x01");
  tally.Skipped(Ondel::SkipReason::kLink);
  Json::Value work(Json::objectValue);
  tally.AddSummary(work);
  EXPECT_EQ(work["summary"], tarntest::ParseJson(R"({"changed": 0, "unchanged": 0, "skipped": 2, "failed": 0,
      "hardLinks": 1})"));
  const Json::Value listed =
      tarntest::ParseJson(R"([{"path": "/s/top/link\\x01", "code": 466, "reason": "hardlinks"}])");
  EXPECT_EQ(work["skippedItems"], listed);
  EXPECT_EQ(tally.Preview()["hardLinks"], 1);
  EXPECT_EQ(tally.Preview()["skippedItems"], listed);
  EXPECT_EQ(tally.Done(), 2u);
}

// Folders of other owners the walk could not open are skipped as theirs and
// listed with their owner; the item, already counted as another owner's
// before its walk, is counted once.
TEST(WalkTallyCounts, FoldersLeftForTheirOwnersAreSkippedOnceAndListed) {
  WalkTally tally;
  tally.Skipped(Ondel::SkipReason::kNotOwned, true);
  tally.LeftForItsOwner("/s/bobs", 401, "tarn_t_bob", true);
  tally.LeftForItsOwner("/s/other/root\x02", 401, "root");
  Json::Value work(Json::objectValue);
  tally.AddSummary(work);
  EXPECT_EQ(work["summary"], tarntest::ParseJson(R"({"changed": 0, "unchanged": 0, "skipped": 2, "failed": 0})"));
  EXPECT_EQ(work["failedItems"], Json::Value(Json::arrayValue));
  const Json::Value listed = tarntest::ParseJson(R"([
      {"path": "/s/bobs", "code": 401, "reason": "owner", "owner": "tarn_t_bob"},
      {"path": "/s/other/root\\x02", "code": 401, "reason": "owner", "owner": "root"}])");
  EXPECT_EQ(work["skippedItems"], listed);
  EXPECT_EQ(tally.Preview()["notOwned"], 2);
  EXPECT_EQ(tally.Preview()["skippedItems"], listed);
  EXPECT_FALSE(tally.Preview().isMember("hardLinks"));
  EXPECT_EQ(tally.Done(), 2u);
}

TEST(ModeChoices, ExecuteBitsWhereSomeArePresentAndTheFolderMode) {
  const struct {
    const char* label;
    bool multiple, execOnly, folderMode, recursive;
    uint32_t current;
    bool asked;
    uint32_t expected;
  } cases[] = {
      {"X: a file without execute bits", false, true, false, true, S_IFREG | 0600, true, 0644},
      {"X: a file with one", false, true, false, true, S_IFREG | 0700, true, 0755},
      {"X: a folder", false, true, false, true, S_IFDIR | 0700, true, 0755},
      {"X, nine-part: a file without", true, true, false, true, S_IFREG | 0600, true, S_IFREG | 0644},
      {"X, nine-part: a file with one", true, true, false, true, S_IFREG | 0610, true, S_IFREG | 0755},
      {"folder mode: a folder in a tree", false, false, true, true, S_IFDIR | 0700, true, 0711},
      {"folder mode: a folder, no tree", false, false, true, false, S_IFDIR | 0700, true, 0755},
      {"folder mode: a file in a tree", false, false, true, true, S_IFREG | 0600, true, 0755},
      {"neither: a file keeps the asked execute bits", false, false, false, true, S_IFREG | 0600, true, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PropertyValue r;
    r.modeSet = true;
    r.newMode = 0755;
    r.multiple = c.multiple;
    const int parts[9] = {1, 1, 1, 1, -1, 1, 1, -1, 1};  // rwx r-x r-x, group and others' write kept
    std::copy(parts, parts + 9, r.modeParts);
    r.execOnlyWherePresent = c.execOnly;
    r.folderModeSet = c.folderMode;
    r.folderMode = 0711;
    r.modeRecursive = c.recursive;
    EXPECT_EQ(Ondel::ModeAskedFor(r, c.current), c.asked);
    EXPECT_EQ(Ondel::ModeToWrite(r, c.current), c.expected);
  }
  // With "no change" for the mode, only folders of a tree get a mode.
  PropertyValue r;
  r.folderModeSet = true;
  r.folderMode = 0750;
  r.modeRecursive = true;
  EXPECT_TRUE(Ondel::ModeAskedFor(r, S_IFDIR | 0700));
  EXPECT_EQ(Ondel::ModeToWrite(r, S_IFDIR | 0700), 0750u);
  EXPECT_FALSE(Ondel::ModeAskedFor(r, S_IFREG | 0600));
}

}  // namespace
