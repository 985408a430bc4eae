// The journal of "set" and TARN.Ondel.Journal "undo" and "list", through
// `tarn-webapi call` as real users: a tree's owner and mode change undone
// exactly, entries changed or swapped for a link in between left alone, a
// change killed halfway undone completely, and another user kept out.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "accounts_fixture.h"
#include "cpu_limit.h"
#include "loop_mount.h"
#include "test_support.h"

namespace {

using tarntest::CallResult;
using tarntest::JsonArray;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

struct Status {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Status& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

// Every entry below root (root included) with its owner, group and mode, as
// lstat shows them.
std::map<std::string, Status> Snapshot(const std::string& root) {
  std::map<std::string, Status> all;
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    all[path] = {st.st_uid, st.st_gid, st.st_mode};
    if (!S_ISDIR(st.st_mode)) continue;
    for (const std::string& name : Names(path)) pending.push_back(path + "/" + name);
  }
  return all;
}

class UndoCall : public tarntest::ThreeAccountsTest {
 protected:
  void SetUp() override {
    ThreeAccountsTest::SetUp();
    if (IsSkipped()) return;
    config_ = tarntest::WriteTestConfig(dir_, global_ + Shares());
  }

  // top/ with files a..e (0640, one set-group-id), sub/ with f, g, and
  // sub/deep/ with h; everything alice's. Extra files go in kSpread folders
  // sub/p0.. (so that several workers have folders to take).
  static const int kSpread = 16;
  static std::string Extra(int i) { return "/sub/p" + std::to_string(i % kSpread) + "/n" + std::to_string(i); }
  std::string MakeTree(int extraFiles = 0) {
    const std::string top = share_ + "/top";
    for (const char* folder : {"", "/sub", "/sub/deep"}) {
      mkdir((top + folder).c_str(), 0750);
      chown((top + folder).c_str(), alice_.uid, alice_.gid);
    }
    for (const char* file : {"/a", "/b", "/c", "/d", "/e", "/sub/f", "/sub/g", "/sub/deep/h"}) {
      tarntest::WriteFile(top + file, "x", 0640);
      chown((top + file).c_str(), alice_.uid, alice_.gid);
    }
    chmod((top + "/e").c_str(), 02750);
    for (int i = 0; i < extraFiles && i < kSpread; ++i) {
      const std::string folder = top + "/sub/p" + std::to_string(i);
      mkdir(folder.c_str(), 0750);
      chown(folder.c_str(), alice_.uid, alice_.gid);
    }
    for (int i = 0; i < extraFiles; ++i) {
      const std::string file = top + Extra(i);
      tarntest::WriteFile(file, "", 0640);
      chown(file.c_str(), alice_.uid, alice_.gid);
    }
    return top;
  }

  // before, but for top/e (alice's, set-group-id): what an undo gives back
  // after bob owned it, when he could have written it. Its set-id bit is
  // left out.
  static std::map<std::string, Status> SetIdLeftOut(std::map<std::string, Status> before, const std::string& top) {
    before[top + "/e"].mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    return before;
  }

  CallResult Set(const std::string& user, const std::string& top, const std::vector<std::string>& extra) {
    std::vector<std::string> request = {"TARN.Ondel.Property", "1", "set", "files=" + JsonArray({top}),
                                        "dir_paths=" + JsonArray({"/data"})};
    request.insert(request.end(), extra.begin(), extra.end());
    return tarntest::Call(config_, user, request);
  }
  CallResult Undo(const std::string& user, const std::string& id, bool dryRun = false) {
    std::vector<std::string> request = {"TARN.Ondel.Journal", "1", "undo", "taskid=" + id};
    if (dryRun) request.push_back("dry_run=true");
    return tarntest::Call(config_, user, request);
  }
  CallResult List(const std::string& user) {
    return tarntest::Call(config_, user, {"TARN.Ondel.Journal", "1", "list"});
  }
  Json::Value Finished(const std::string& user, const std::string& id) {
    for (int poll = 0; poll < 4000; ++poll) {
      const CallResult r = tarntest::Call(config_, user, {"TARN.Ondel.Property", "1", "status", "taskid=" + id});
      if (r.reply["data"]["finished"].asBool()) return r.reply["data"]["data"];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Json::Value();
  }
  // Starts a background task and follows it to its end; its task id.
  std::string RunToEnd(const CallResult& started, const std::string& user, Json::Value* data = nullptr) {
    EXPECT_EQ(started.reply["data"]["running"], 1) << started.out;
    const std::string id = started.reply["data"]["taskid"].asString();
    const Json::Value end = Finished(user, id);
    if (data != nullptr) *data = end;
    return id;
  }

  // alice's task store and journal under state, their logs checkpointed:
  // the task store's log is kept for reuse and the journal's emptied, so
  // that a later change writes the task store without growing a file, and
  // what meets a full disk first is the journal.
  bool StoreLogsReused(const std::string& state) {
    const std::string folder = state + "/tasks/" + std::to_string(alice_.uid);
    return tarntest::Run(
               {"/usr/bin/sqlite3", folder + "/tasks.db", ".filectrl persist_wal 1", "PRAGMA wal_checkpoint(RESTART);"})
                   .exitCode == 0 &&
           tarntest::Run({"/usr/bin/sqlite3", folder + "/journal.db", "PRAGMA wal_checkpoint(TRUNCATE);"}).exitCode ==
               0;
  }

  // alice's journal emptied behind its back (records and entry files), its
  // log checkpointed: a journal with nothing it could drop for room.
  bool JournalEmptied(const std::string& state) {
    const std::string folder = state + "/tasks/" + std::to_string(alice_.uid);
    for (const std::string& file : EntryFiles()) unlink(file.c_str());
    return tarntest::Run({"/usr/bin/sqlite3", folder + "/journal.db",
                          "DELETE FROM places; DELETE FROM written; DELETE FROM changes; "
                          "PRAGMA wal_checkpoint(TRUNCATE);"})
               .exitCode == 0;
  }

  // alice in the administrators' group of the configuration, or not.
  void AliceIsAnAdministrator(bool yes) {
    config_ = tarntest::WriteTestConfig(dir_, global_ + Shares());
    if (!yes) return;
    std::string text = tarntest::ReadFile(config_);
    const std::string admins = std::string("administrators = ") + tarntest::kAdminsGroup;
    text.replace(text.find(admins), admins.size(), std::string("administrators = ") + tarntest::kStaffGroup);
    tarntest::WriteFile(config_, text, 0644);
  }
  std::string Shares() const { return "[share data]\npath = " + share_ + "\nrw = tarn_t_alice,tarn_t_bob\n"; }

  // alice's journal's entry files, newest change's and older alike.
  std::vector<std::string> EntryFiles() {
    const std::string folder = dir_ / ("state/tasks/" + std::to_string(alice_.uid));
    std::vector<std::string> files;
    for (const std::string& name : Names(folder)) {
      if (name.compare(0, 8, "journal-") == 0) files.push_back(folder + "/" + name);
    }
    return files;
  }

  std::string global_;  // the configuration's lines before the shares
  std::string config_;
};

// What must hold whatever the number of workers: each writes its own batch
// of the journal ahead of its own changes.
class UndoCallOverWorkers : public UndoCall, public ::testing::WithParamInterface<int> {
 protected:
  UndoCallOverWorkers() { global_ = "walk_workers = " + std::to_string(GetParam()) + "\n"; }
};

INSTANTIATE_TEST_SUITE_P(Workers, UndoCallOverWorkers, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& w) { return "W" + std::to_string(w.param); });

const std::vector<std::string> kOwnerAndMode = {"owner=tarn_t_bob", "mode=0700", "posix_owner_recur=true",
                                                "posix_mode_recur=true"};

TEST_P(UndoCallOverWorkers, ATreesOwnerAndModeChangeIsUndoneExactlyAndListed) {
  const std::string top = MakeTree();
  const auto before = Snapshot(top);
  const std::string id = RunToEnd(Set(tarntest::kAdmin, top, kOwnerAndMode), tarntest::kAdmin);
  const auto changed = Snapshot(top);
  for (const auto& entry : changed) EXPECT_EQ(entry.second.uid, bob_.uid) << entry.first;

  const CallResult preview = Undo(tarntest::kAdmin, id, true);
  EXPECT_EQ(preview.reply["data"]["preview"]["restorable"], 11) << preview.out;
  EXPECT_EQ(preview.reply["data"]["preview"]["changedSince"], 0) << preview.out;
  EXPECT_EQ(Snapshot(top), changed) << "a preview writes nothing";

  Json::Value data;
  const std::string undo = RunToEnd(Undo(tarntest::kAdmin, id), tarntest::kAdmin, &data);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(data["summary"]["restored"], 11) << data;
  EXPECT_EQ(data["summary"]["skippedChangedSince"], 0) << data;
  EXPECT_EQ(data["summary"]["failed"], 0) << data;
  EXPECT_EQ(Snapshot(top), SetIdLeftOut(before, top)) << "owner, group and mode of every entry";
  EXPECT_EQ(data["summary"]["setIdLeftOut"], 1) << data;
  ASSERT_EQ(data["skippedItems"].size(), 1u) << data;
  EXPECT_EQ(data["skippedItems"][0]["path"], "/data/top/e") << data;
  EXPECT_EQ(data["skippedItems"][0]["reason"], "setid") << data;

  const CallResult listed = List(tarntest::kAdmin);
  const Json::Value& changes = listed.reply["data"]["changes"];
  ASSERT_EQ(changes.size(), 2u) << listed.out;
  EXPECT_EQ(changes[0]["taskid"], undo);
  EXPECT_EQ(changes[0]["undoOf"], id);
  EXPECT_EQ(changes[1]["taskid"], id);
  EXPECT_EQ(changes[1]["entries"], 11);
  EXPECT_EQ(changes[1]["undone"], true);
  EXPECT_EQ(changes[1]["asked"]["owner"], "tarn_t_bob");
  EXPECT_EQ(changes[1]["items"][0], top);
  EXPECT_EQ(Undo(tarntest::kAdmin, id).reply["error"]["code"], 464) << "undone once";

  // The undo was journaled too: undoing it brings the change back.
  RunToEnd(Undo(tarntest::kAdmin, undo), tarntest::kAdmin, &data);
  EXPECT_EQ(data["summary"]["restored"], 11) << data;
  EXPECT_EQ(Snapshot(top), changed);
}

TEST_P(UndoCallOverWorkers, EntriesChangedOrReplacedSinceAreLeftAloneAndListed) {
  const std::string top = MakeTree();
  const std::string id = RunToEnd(Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"}), tarntest::kAlice);
  // Someone else's change, a file replaced by a link to a file outside the
  // tree, and a file removed.
  ASSERT_EQ(chmod((top + "/a").c_str(), 0604), 0);
  const std::string outside = dir_ / "outside";
  tarntest::WriteFile(outside, "", 0600);
  ASSERT_EQ(unlink((top + "/b").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (top + "/b").c_str()), 0);
  ASSERT_EQ(unlink((top + "/c").c_str()), 0);
  // Another file under the name (made before the old one goes, so that it
  // cannot get its inode number).
  tarntest::WriteFile(top + "/d.new", "new", 0700);
  ASSERT_EQ(rename((top + "/d.new").c_str(), (top + "/d").c_str()), 0);

  const CallResult preview = Undo(tarntest::kAlice, id, true);
  EXPECT_EQ(preview.reply["data"]["preview"]["restorable"], 7) << preview.out;
  EXPECT_EQ(preview.reply["data"]["preview"]["changedSince"], 4) << preview.out;

  Json::Value data;
  RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &data);
  EXPECT_EQ(data["summary"]["restored"], 7) << data;
  EXPECT_EQ(data["summary"]["skippedChangedSince"], 4) << data;
  std::map<std::string, std::string> reasons;
  for (const Json::Value& item : data["skippedItems"]) reasons[item["path"].asString()] = item["reason"].asString();
  EXPECT_EQ(reasons["/data/top/a"], "changed") << data;
  EXPECT_EQ(reasons["/data/top/b"], "link") << data;
  EXPECT_EQ(reasons["/data/top/c"], "gone") << data;
  EXPECT_EQ(reasons["/data/top/d"], "replaced") << data;
  EXPECT_EQ(tarntest::ModeOf(top + "/a") & 07777, 0604u) << "left as someone changed it";
  EXPECT_EQ(tarntest::ModeOf(outside) & 07777, 0600u) << "the link not followed";
  EXPECT_EQ(tarntest::ModeOf(top + "/d") & 07777, 0700u) << "another file: left as it is";
  EXPECT_EQ(tarntest::ModeOf(top + "/sub/deep") & 07777, 0750u);
}

// Mode 0600 on a whole tree, by alice as an administrator (who may search
// any folder), previewed and undone by her once she is one no more: below
// each folder nothing can be reached until it is given back, the item
// (changed first) before the rest, whichever worker's file holds what.
TEST_P(UndoCallOverWorkers, ATreeShutByAnAdministratorIsOpenedAgainByTheirUndoAsAUser) {
  const std::string top = MakeTree(400);
  const auto before = Snapshot(top);
  AliceIsAnAdministrator(true);
  Json::Value data;
  const std::string id =
      RunToEnd(Set(tarntest::kAlice, top, {"mode=0600", "posix_mode_recur=true"}), tarntest::kAlice, &data);
  ASSERT_EQ(data["result"], "success") << data;
  ASSERT_EQ(tarntest::ModeOf(top + "/sub/p3") & 07777, 0600u);
  AliceIsAnAdministrator(false);

  // The preview changes nothing, so only the item can be looked at: the
  // rest is below folders the undo gives back first, not failed.
  const Json::Value preview = Undo(tarntest::kAlice, id, true).reply["data"]["preview"];
  EXPECT_EQ(preview["restorable"], 1) << preview;
  EXPECT_EQ(preview["unchecked"].asUInt64(), before.size() - 1) << preview;
  EXPECT_EQ(preview["failed"], 0) << preview;
  EXPECT_EQ(tarntest::ModeOf(top) & 07777, 0600u) << "the preview changed nothing";

  RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &data);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), before.size()) << data;
  EXPECT_EQ(data["summary"]["failed"], 0) << data;
  EXPECT_EQ(Snapshot(top), before);
}

// An entry the undo cannot put back (immutable) fails on its own: the
// entries queued after it in the same batch are still put back, and the
// change is not marked undone, so that a second undo finishes it.
TEST_P(UndoCallOverWorkers, AnEntryThatCannotBePutBackFailsAloneAndASecondUndoFinishes) {
  const std::string top = MakeTree(300);
  const auto before = Snapshot(top);
  const std::string id = RunToEnd(Set(tarntest::kAdmin, top, kOwnerAndMode), tarntest::kAdmin);
  const std::string stuck = top + Extra(150);
  if (tarntest::Run({"/usr/bin/chattr", "+i", stuck}).exitCode != 0) GTEST_SKIP() << "no immutable files here";

  Json::Value data;
  RunToEnd(Undo(tarntest::kAdmin, id), tarntest::kAdmin, &data);
  tarntest::Run({"/usr/bin/chattr", "-i", stuck});
  EXPECT_EQ(data["result"], "fail") << data;
  EXPECT_EQ(data["summary"]["failed"], 1) << data;
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), before.size() - 1) << data;
  auto expected = SetIdLeftOut(before, top);
  expected[stuck] = {bob_.uid, alice_.gid, S_IFREG | 0700};
  EXPECT_EQ(Snapshot(top), expected);

  RunToEnd(Undo(tarntest::kAdmin, id), tarntest::kAdmin, &data);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(data["summary"]["restored"], 1) << data;
  EXPECT_EQ(data["summary"]["alreadyBack"].asUInt64(), before.size() - 1) << data;
  EXPECT_EQ(Snapshot(top), SetIdLeftOut(before, top));
}

// Stopped at once, every worker ends; the change is not marked undone, so a
// second undo gives back the rest.
TEST_P(UndoCallOverWorkers, AStoppedUndoEndsAndASecondOneFinishesIt) {
  const int kFiles = 100000;
  const std::string top = MakeTree(kFiles);
  const auto before = Snapshot(top);
  const std::string id = RunToEnd(Set(tarntest::kAdmin, top, kOwnerAndMode), tarntest::kAdmin);
  const CallResult started = Undo(tarntest::kAdmin, id);
  ASSERT_EQ(started.reply["data"]["running"], 1) << started.out;
  const std::string undo = started.reply["data"]["taskid"].asString();
  const CallResult stopped =
      tarntest::Call(config_, tarntest::kAdmin, {"TARN.Ondel.Property", "1", "stop", "taskid=" + undo});
  EXPECT_EQ(stopped.reply["data"]["result"], "cancel") << stopped.out;
  const int pid = stopped.reply["data"]["pid"].asInt();
  ASSERT_GT(pid, 0) << stopped.out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (tarntest::ProcessRunning(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(tarntest::ProcessRunning(pid)) << "the undo's child ended within a second";

  // What the first gave back is found already back by the second.
  Json::Value data;
  RunToEnd(Undo(tarntest::kAdmin, id), tarntest::kAdmin, &data);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(data["summary"]["failed"], 0) << data;
  EXPECT_GT(data["summary"]["restored"].asUInt64(), 0u) << "the first was stopped before it was done";
  EXPECT_EQ(data["summary"]["restored"].asUInt64() + data["summary"]["alreadyBack"].asUInt64(), before.size());
  EXPECT_EQ(Snapshot(top), SetIdLeftOut(before, top));
}

TEST_F(UndoCall, AnotherUserCannotListReadOrUndoTheJournal) {
  const std::string top = MakeTree();
  const std::string id = RunToEnd(Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"}), tarntest::kAlice);
  EXPECT_EQ(List(tarntest::kBob).reply["data"]["changes"].size(), 0u);
  EXPECT_EQ(Undo(tarntest::kBob, id).reply["error"]["code"], 463);
  EXPECT_EQ(Undo(tarntest::kBob, id, true).reply["error"]["code"], 463);
  EXPECT_EQ(tarntest::ModeOf(top + "/a") & 07777, 0700u);
  // The file itself: the owner's alone, in a folder nobody else enters.
  struct stat st;
  const std::string file = dir_ / ("state/tasks/" + std::to_string(alice_.uid) + "/journal.db");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice_.uid);
  EXPECT_EQ(tarntest::ModeOf(dir_ / ("state/tasks/" + std::to_string(alice_.uid))) & 077, 0u);
  tarntest::RunOptions asBob;
  asBob.as = &bob_;
  EXPECT_NE(tarntest::Run({"/bin/cat", file}, asBob).exitCode, 0);
  // The entries' files likewise.
  const std::vector<std::string> entryFiles = EntryFiles();
  ASSERT_FALSE(entryFiles.empty());
  for (const std::string& entries : entryFiles) {
    ASSERT_EQ(stat(entries.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice_.uid) << entries;
    EXPECT_EQ(st.st_mode & 077, 0u) << entries;
    EXPECT_NE(tarntest::Run({"/bin/cat", entries}, asBob).exitCode, 0);
  }
}

// An entry file damaged after its change ended: cut short, bytes overwritten
// in its middle or in its last batch. What still reads is put back, batches
// after the damage included; what does not is counted as unreadable by
// "list", the preview and the undo, which then fails (469) and leaves the
// change undoable. Bytes after the last whole batch lose nothing.
TEST_F(UndoCall, AnEntryFileDamagedAfterItsChangeIsCountedAndItsUndoFails) {
  struct Case {
    const char* what;
    void (*damage)(const std::string& file);
    bool lost;          // some entries no longer read
    uint64_t mostLost;  // batches at most that do not read (0: any number)
  };
  const Case cases[] = {
      {"the start of another batch after the whole ones",
       [](const std::string& file) {
         const std::string bytes = tarntest::ReadFile(file);
         tarntest::WriteFile(file, bytes + bytes.substr(0, 40), 0600);
       },
       false, 0},
      {"cut short in the middle",
       [](const std::string& file) { ASSERT_EQ(truncate(file.c_str(), tarntest::ReadFile(file).size() / 2), 0); }, true,
       0},
      {"cut at the end of a batch",
       [](const std::string& file) {
         // The first batch's length is in its header (bytes 12..15).
         const std::string bytes = tarntest::ReadFile(file);
         uint32_t body = 0;
         memcpy(&body, bytes.data() + 12, sizeof body);
         ASSERT_EQ(truncate(file.c_str(), 32 + body), 0);
       },
       true, 0},
      {"bytes overwritten in the middle",
       [](const std::string& file) {
         std::string bytes = tarntest::ReadFile(file);
         for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i) bytes[i] = '\xa5';
         tarntest::WriteFile(file, bytes, 0600);
       },
       true, 2},  // the batches after the damage read
      {"the last batch without its last byte",
       [](const std::string& file) { ASSERT_EQ(truncate(file.c_str(), tarntest::ReadFile(file).size() - 1), 0); }, true,
       1},
      {"a byte of the last batch's last path overwritten",
       [](const std::string& file) {
         std::string bytes = tarntest::ReadFile(file);
         bytes[bytes.size() - 1] ^= 1;
         tarntest::WriteFile(file, bytes, 0600);
       },
       true, 1},
  };
  global_ = "walk_workers = 1\n";  // one entry file, of many batches
  config_ = tarntest::WriteTestConfig(dir_, global_ + Shares());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = MakeTree(2000);
    const auto before = Snapshot(top);
    const std::string id =
        RunToEnd(Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"}), tarntest::kAlice);
    const uint64_t total = List(tarntest::kAlice).reply["data"]["changes"][0]["entries"].asUInt64();
    ASSERT_EQ(total, before.size());
    const std::vector<std::string> files = EntryFiles();
    ASSERT_EQ(files.size(), 1u);
    c.damage(files[0]);

    const Json::Value listed = List(tarntest::kAlice).reply["data"]["changes"][0];
    const Json::Value preview = Undo(tarntest::kAlice, id, true).reply["data"]["preview"];
    const uint64_t restorable = preview["restorable"].asUInt64();
    Json::Value data;
    RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &data);
    EXPECT_EQ(data["summary"]["restored"].asUInt64(), restorable) << data;
    EXPECT_EQ(data["summary"]["failed"], 0) << data;
    // Exactly the entries undone are back (every entry had another mode
    // than 0700 before the change).
    uint64_t back = 0;
    for (const auto& entry : Snapshot(top)) back += (entry.second.mode & 07777) != 0700;
    EXPECT_EQ(back, restorable);
    if (!c.lost) {
      EXPECT_EQ(restorable, total);
      EXPECT_EQ(data["result"], "success") << data;
      EXPECT_FALSE(listed.isMember("unreadable")) << listed;
      EXPECT_FALSE(preview.isMember("unreadable")) << preview;
      EXPECT_FALSE(data["summary"].isMember("unreadable")) << data;
    } else {
      EXPECT_LT(restorable, total);
      EXPECT_EQ(data["result"], "fail") << data;
      EXPECT_EQ(data["errno"]["code"], 469) << data;
      const Json::Value unreadable = data["summary"]["unreadable"];
      EXPECT_GE(unreadable["batches"].asUInt64(), 1u) << data;
      if (c.mostLost != 0) {
        EXPECT_LE(unreadable["batches"].asUInt64(), c.mostLost) << data;
      }
      EXPECT_EQ(unreadable["entries"].asUInt64(), total - restorable) << data;
      EXPECT_EQ(preview["unreadable"], unreadable) << preview;
      EXPECT_EQ(listed["unreadable"], unreadable) << listed;
      EXPECT_EQ(listed["entries"].asUInt64(), restorable) << listed;
      // Not undone: a second undo finds what was put back, and fails again.
      RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &data);
      EXPECT_EQ(data["errno"]["code"], 469) << data;
      EXPECT_EQ(data["summary"]["alreadyBack"].asUInt64(), restorable) << data;
    }
    // Each case on a tree and journal of its own.
    ASSERT_EQ(tarntest::Run({"/bin/rm", "-rf", top, dir_ / "state"}).exitCode, 0);
  }
}

TEST_P(UndoCallOverWorkers, AChangeKilledHalfwayIsUndoneCompletely) {
  // Large enough that eight workers, under a sanitizer too, are still at it
  // when the status calls have found the child and it is killed.
  const std::string top = MakeTree(100000);
  const auto before = Snapshot(top);
  const CallResult started = Set(tarntest::kAdmin, top, kOwnerAndMode);
  ASSERT_EQ(started.reply["data"]["running"], 1) << started.out;
  const std::string id = started.reply["data"]["taskid"].asString();
  int pid = 0;
  for (int poll = 0; poll < 2000 && pid <= 0; ++poll) {
    const CallResult r =
        tarntest::Call(config_, tarntest::kAdmin, {"TARN.Ondel.Property", "1", "status", "taskid=" + id});
    pid = r.reply["data"]["data"]["pid"].asInt();
  }
  ASSERT_GT(pid, 0);
  // Killed once some entries have changed: the first file of any folder,
  // whichever worker took it.
  bool begun = false;
  for (int i = 0; i < 100000 && !begun; ++i) {
    for (int k = 0; k < kSpread && !begun; ++k) {
      struct stat st;
      begun = lstat((top + Extra(k)).c_str(), &st) == 0 && st.st_uid == bob_.uid;
    }
    if (!begun) usleep(100);
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  usleep(100000);
  const auto halfway = Snapshot(top);
  size_t changed = 0;
  // Owner, mode or both: a child killed between the two leaves one of them.
  for (const auto& entry : halfway) changed += !(entry.second == before.at(entry.first));
  EXPECT_GT(changed, 0u);
  EXPECT_LT(changed, halfway.size()) << "killed before it ended";

  Json::Value data;
  RunToEnd(Undo(tarntest::kAdmin, id), tarntest::kAdmin, &data);
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), changed) << data;
  EXPECT_EQ(data["summary"]["skippedChangedSince"], 0) << data;
  EXPECT_EQ(Snapshot(top), SetIdLeftOut(before, top)) << "nothing the child changed stays changed";
}

// The disk fills while a change runs and the journal holds nothing it could
// drop for room: a batch of its journal cannot be written, so the change
// ends before making the changes that batch describes, says so (462, with
// the room the journal kept aside for that), and whatever it did make is in
// its journal: an undo puts all of it back. The stores are made first and
// their logs made reusable, as below, so that the change can start; its
// rows then fill the disk.
TEST_P(UndoCallOverWorkers, ADiskThatFillsDuringAChangeEndsItAndWhatItMadeIsUndone) {
  const std::string state = dir_ / "state";
  tarntest::LoopMount mount(dir_ / "image", state, 8 << 20, 4096);
  if (!mount.mounted()) GTEST_SKIP() << "no loop-mounted ext4 here";
  const int kFiles = 8000;
  const std::string top = MakeTree(kFiles);
  RunToEnd(Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"}), tarntest::kAlice);
  ASSERT_TRUE(StoreLogsReused(state));
  ASSERT_TRUE(JournalEmptied(state));
  const auto before = Snapshot(top);
  // Room to start and for some of the rows (some 70 bytes each), not for
  // the 8,000 and more the change needs.
  ASSERT_TRUE(mount.Fill("filler", 320 * 1024));

  const CallResult started = Set(tarntest::kAlice, top, {"mode=0750", "posix_mode_recur=true"});
  ASSERT_EQ(started.reply["data"]["running"], 1) << started.out;
  const std::string id = started.reply["data"]["taskid"].asString();
  // "status" only reads while the child runs. Once it has ended, the
  // outcome goes with the task's record, whose removal needs room on the
  // disk: until then "status" answers 461 and keeps the outcome. So the
  // room comes back once the child is gone.
  int pid = 0;
  Json::Value data;  // the outcome, if a reply has given it already
  for (int poll = 0; poll < 2000 && pid <= 0; ++poll) {
    const CallResult r =
        tarntest::Call(config_, tarntest::kAlice, {"TARN.Ondel.Property", "1", "status", "taskid=" + id});
    if (r.reply["error"]["code"] == 461) break;  // ended, its outcome kept
    if (r.reply["data"]["finished"].asBool()) {
      data = r.reply["data"]["data"];  // ended, and there was room to remove its record
      break;
    }
    pid = r.reply["data"]["data"]["pid"].asInt();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid > 0 && tarntest::ProcessRunning(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size_t changed = 0;
  for (const auto& entry : Snapshot(top)) changed += !(entry.second == before.at(entry.first));
  ASSERT_EQ(unlink((state + "/filler").c_str()), 0);
  if (data.isNull()) data = Finished(tarntest::kAlice, id);
  // Its outcome had room: the child is not reported lost (460).
  EXPECT_EQ(data["result"], "fail") << data;
  EXPECT_EQ(data["errno"]["code"], 462) << data;
  EXPECT_GT(changed, 0u) << "its first batches had room";
  EXPECT_LT(changed, before.size()) << "the change ended when its journal could not be written";

  Json::Value undone;
  RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &undone);
  EXPECT_EQ(undone["result"], "success") << undone;
  EXPECT_EQ(undone["summary"]["restored"].asUInt64(), changed) << undone;
  EXPECT_EQ(Snapshot(top), before) << "nothing the change made was left out of its journal";
}

// What the journal keeps: each new change first drops the oldest changes
// that are older than journal_days, or while the journal is larger than
// journal_max_mb; what is newer stays.
TEST_F(UndoCall, RetentionDropsTheOldestChangesFirst) {
  const std::string top = MakeTree(20000);
  const std::vector<std::string> modes[] = {{"mode=0700", "posix_mode_recur=true"},
                                            {"mode=0750", "posix_mode_recur=true"}};
  const auto keeping = [&](const std::string& limits) {
    config_ = tarntest::WriteTestConfig(dir_, limits + "[share data]\npath = " + share_ + "\nrw = tarn_t_alice\n");
  };
  // By size: the 20,000-entry change is more than a MiB; the small one
  // after it is not, so when a third begins only the first goes.
  keeping("journal_max_mb = 1\n");
  const std::string big = RunToEnd(Set(tarntest::kAlice, top, modes[0]), tarntest::kAlice);
  const std::string small = RunToEnd(Set(tarntest::kAlice, top + "/sub/deep", modes[1]), tarntest::kAlice);
  const std::string third = RunToEnd(Set(tarntest::kAlice, top + "/sub/deep", modes[0]), tarntest::kAlice);
  Json::Value changes = List(tarntest::kAlice).reply["data"]["changes"];
  ASSERT_EQ(changes.size(), 2u) << changes;
  EXPECT_EQ(changes[0]["taskid"], third);
  EXPECT_EQ(changes[1]["taskid"], small);
  EXPECT_EQ(Undo(tarntest::kAlice, big).reply["error"]["code"], 463) << "dropped changes cannot be undone";

  // The change an undo is about to read is never what makes room for the
  // undo's own record, though it is the oldest and the largest.
  const auto before = Snapshot(top);
  const std::string again = RunToEnd(Set(tarntest::kAlice, top, modes[1]), tarntest::kAlice);
  Json::Value data;
  RunToEnd(Undo(tarntest::kAlice, again), tarntest::kAlice, &data);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), before.size()) << data;
  EXPECT_EQ(Snapshot(top), before);

  // By age: with journal_days = 0 every change of an earlier second goes.
  keeping("journal_days = 0\n");
  sleep(1);
  const std::string last = RunToEnd(Set(tarntest::kAlice, top + "/sub/deep", modes[1]), tarntest::kAlice);
  changes = List(tarntest::kAlice).reply["data"]["changes"];
  ASSERT_EQ(changes.size(), 1u) << changes;
  EXPECT_EQ(changes[0]["taskid"], last);
}

// The change writes the mode first, then owner and group together: the new
// mode with the old owner is what a change killed in between leaves, and
// is put back; the new owner with the old mode is someone's change since
// (the new owner's chmod, say), and is left as it is.
TEST_F(UndoCall, OnlyWhatTheChangeCouldHaveLeftIsPutBack) {
  const std::string top = MakeTree();
  const auto before = Snapshot(top);
  const std::string id = RunToEnd(Set(tarntest::kAdmin, top, kOwnerAndMode), tarntest::kAdmin);
  ASSERT_EQ(chown((top + "/d").c_str(), alice_.uid, alice_.gid), 0);
  ASSERT_EQ(chmod((top + "/a").c_str(), 0640), 0);

  Json::Value data;
  RunToEnd(Undo(tarntest::kAdmin, id), tarntest::kAdmin, &data);
  EXPECT_EQ(data["summary"]["skippedChangedSince"], 1) << data;
  ASSERT_EQ(data["skippedItems"].size(), 2u) << data;
  std::map<std::string, std::string> reasons;
  for (const Json::Value& item : data["skippedItems"]) reasons[item["path"].asString()] = item["reason"].asString();
  EXPECT_EQ(reasons["/data/top/a"], "changed") << data;
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), before.size() - 1) << data;
  auto expected = SetIdLeftOut(before, top);
  expected[top + "/a"].uid = bob_.uid;
  EXPECT_EQ(Snapshot(top), expected);
}

// A set-id bit goes back with the rest of a file's mode only where nobody
// else could write the file while the change had it without that bit: not
// after a mode that let its group write it (nor, above, after another
// owner had it).
TEST_F(UndoCall, ASetIdBitGoesBackOnlyWhereNobodyElseCouldWriteTheFile) {
  const std::string top = MakeTree();
  const auto before = Snapshot(top);
  const std::string id = RunToEnd(Set(tarntest::kAlice, top, {"mode=0770", "posix_mode_recur=true"}), tarntest::kAlice);
  ASSERT_EQ(tarntest::ModeOf(top + "/e") & 07777, 0770u);

  const Json::Value preview = Undo(tarntest::kAlice, id, true).reply["data"]["preview"];
  EXPECT_EQ(preview["setIdLeftOut"], 1) << preview;
  Json::Value data;
  RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &data);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(data["summary"]["setIdLeftOut"], 1) << data;
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), before.size()) << data;
  EXPECT_EQ(Snapshot(top), SetIdLeftOut(before, top));
}

// An undo that runs reads the change's entry files one after another: a
// change that starts meanwhile, with the journal over its size, makes no
// room from the change being undone.
TEST_F(UndoCall, AChangeIsNotDroppedWhileItsUndoRuns) {
  const std::string top = MakeTree(60000);
  const auto before = Snapshot(top);
  const std::string other = share_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0750), 0);
  ASSERT_EQ(chown(other.c_str(), alice_.uid, alice_.gid), 0);
  const auto keeping = [&](int workers) {
    config_ = tarntest::WriteTestConfig(
        dir_, "journal_max_mb = 1\nwalk_workers = " + std::to_string(workers) + "\n" + Shares());
  };
  keeping(8);  // an entry file for each of its workers
  const std::string id = RunToEnd(Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"}), tarntest::kAlice);
  keeping(1);  // the undo reads them one after another
  // The undo runs held to 2% of a processor from its start while the other
  // change starts (a stopped undo could hold the task store mid-write).
  tarntest::CpuLimit slow("tarn-test-undoing-" + std::to_string(getpid()), 2);
  CallResult started;
  ASSERT_TRUE(slow.StartHeld([&] { started = Undo(tarntest::kAlice, id); })) << "no CPU group";
  ASSERT_EQ(started.reply["data"]["running"], 1) << started.out;
  const std::string undo = started.reply["data"]["taskid"].asString();
  const CallResult status =
      tarntest::Call(config_, tarntest::kAlice, {"TARN.Ondel.Property", "1", "status", "taskid=" + undo});
  const int pid = status.reply["data"]["data"]["pid"].asInt();
  ASSERT_GT(pid, 0) << status.out;
  RunToEnd(Set(tarntest::kAlice, other, {"mode=0700"}), tarntest::kAlice);
  slow.Release(pid);

  const Json::Value data = Finished(tarntest::kAlice, undo);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), before.size()) << data;
  EXPECT_EQ(Snapshot(top), before);
}

// With journal_days = 0 the changes of earlier seconds go when the next one
// starts, but not one still running: its record and its entry files stay
// its own, and its number is not given to the change that starts.
TEST_F(UndoCall, AChangeStillRunningIsKeptWhateverTheKeepingTime) {
  const std::string top = MakeTree(60000);
  const auto before = Snapshot(top);
  const std::string other = share_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0750), 0);
  ASSERT_EQ(chown(other.c_str(), alice_.uid, alice_.gid), 0);
  config_ = tarntest::WriteTestConfig(dir_, "journal_days = 0\n" + Shares());
  // The change runs held to 2% of a processor from its start (it begins in
  // the group this test starts it from): still running seconds later, and
  // never paused for long inside a write of the task store, as a stopped
  // process would be (the next change would then find the store busy).
  tarntest::CpuLimit slow("tarn-test-running-" + std::to_string(getpid()), 2);
  CallResult started;
  ASSERT_TRUE(slow.StartHeld([&] {
    started = Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"});
  })) << "no CPU group";
  const std::string id = started.reply["data"]["taskid"].asString();
  int pid = 0;
  for (int poll = 0; poll < 2000 && pid == 0; ++poll) {
    const CallResult status =
        tarntest::Call(config_, tarntest::kAlice, {"TARN.Ondel.Property", "1", "status", "taskid=" + id});
    pid = status.reply["data"]["data"]["pid"].asInt();
  }
  ASSERT_GT(pid, 0);
  sleep(1);  // the running task is of an earlier second now
  const std::string later = RunToEnd(Set(tarntest::kAlice, other, {"mode=0700"}), tarntest::kAlice);
  slow.Release(pid);
  ASSERT_EQ(Finished(tarntest::kAlice, id)["result"], "success");
  const Json::Value changes = List(tarntest::kAlice).reply["data"]["changes"];
  ASSERT_EQ(changes.size(), 2u) << changes;
  EXPECT_EQ(changes[0]["taskid"], later);
  EXPECT_EQ(changes[1]["taskid"], id);

  // Its undo puts back its own entries, all of them, and none of the later
  // change's (which its undo's start drops: it is of an earlier second).
  Json::Value data;
  RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &data);
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), before.size()) << data;
  EXPECT_EQ(Snapshot(top), before);
  EXPECT_EQ(tarntest::ModeOf(other) & 07777, 0700u);
}

// A change whose checks fail changes nothing and is over all the same: its
// record says it ended, so that it can be dropped for room like any other.
TEST_F(UndoCall, AChangeWhoseChecksFailIsRecordedAsEnded) {
  Json::Value data;
  const std::string id = RunToEnd(Set(tarntest::kAlice, share_ + "/missing", {"mode=0700", "posix_mode_recur=true"}),
                                  tarntest::kAlice, &data);
  EXPECT_EQ(data["result"], "fail") << data;
  const Json::Value changes = List(tarntest::kAlice).reply["data"]["changes"];
  ASSERT_EQ(changes.size(), 1u) << changes;
  EXPECT_EQ(changes[0]["taskid"], id);
  EXPECT_EQ(changes[0]["ended"], true) << changes;
  EXPECT_EQ(changes[0]["entries"], 0) << changes;
}

// A tree deeper than any path a call by name could take (300 folders of
// 250-byte names, each with a file): its entries' paths run to 75 KB, and
// every one of them is journaled, read back and put back.
TEST_F(UndoCall, EntriesWithPathsLongerThanAnyCallByNameTakesAreUndone) {
  const std::string top = share_ + "/deep";
  ASSERT_EQ(mkdir(top.c_str(), 0750), 0);
  ASSERT_EQ(chown(top.c_str(), alice_.uid, alice_.gid), 0);
  const std::string name(250, 'd');
  const int kLevels = 300;
  std::vector<int> folders = {open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int level = 0; level < kLevels; ++level) {
    const int at = folders.back();
    ASSERT_EQ(mkdirat(at, name.c_str(), 0750), 0) << level;
    const int file = openat(at, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_GE(file, 0) << level;
    ASSERT_EQ(fchown(file, alice_.uid, alice_.gid), 0);
    close(file);
    ASSERT_EQ(fchownat(at, name.c_str(), alice_.uid, alice_.gid, AT_SYMLINK_NOFOLLOW), 0);
    folders.push_back(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folders.back(), 0) << level;
  }
  const uint64_t entries = 1 + 2 * kLevels;
  const std::string id = RunToEnd(Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"}), tarntest::kAlice);

  const Json::Value preview = Undo(tarntest::kAlice, id, true).reply["data"]["preview"];
  EXPECT_EQ(preview["restorable"].asUInt64(), entries) << preview;
  Json::Value data;
  RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &data);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), entries) << data;
  struct stat deepest;
  ASSERT_EQ(fstatat(folders.back(), "", &deepest, AT_EMPTY_PATH), 0);
  EXPECT_EQ(deepest.st_mode & 07777, 0750u) << "the deepest folder given back too";
  for (int fd : folders) close(fd);
}

// A user who was an administrator when the change ran, and is not now:
// the entries of others it changed are counted as not permitted, and left
// as they are.
TEST_F(UndoCall, UndoingAsANonAdministratorLeavesOthersEntriesAndCountsThem) {
  const std::string top = MakeTree();
  const std::string bobs = top + "/sub/bobs";
  tarntest::WriteFile(bobs, "", 0644);
  ASSERT_EQ(chown(bobs.c_str(), bob_.uid, bob_.gid), 0);
  // Alice's group is the administrators' for the change only.
  AliceIsAnAdministrator(true);
  const std::string id = RunToEnd(Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"}), tarntest::kAlice);
  ASSERT_EQ(tarntest::ModeOf(bobs) & 07777, 0700u) << "bob's file, changed by alice as an administrator";
  AliceIsAnAdministrator(false);

  const Json::Value preview = Undo(tarntest::kAlice, id, true).reply["data"]["preview"];
  EXPECT_EQ(preview["restorable"], 11) << preview;
  EXPECT_EQ(preview["notPermitted"], 1) << preview;
  Json::Value data;
  RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &data);
  EXPECT_EQ(data["summary"]["notPermitted"], 1) << data;
  EXPECT_EQ(data["summary"]["restored"], 11) << data;
  EXPECT_EQ(data["summary"]["failed"], 0) << data;
  EXPECT_EQ(tarntest::ModeOf(bobs) & 07777, 0700u) << "bob's file left as it is";
  EXPECT_EQ(tarntest::ModeOf(top + "/a") & 07777, 0640u) << "alice's own entries given back";
}

// A damaged journal.db (overwritten with garbage, or a page of its records
// overwritten) is moved aside with its entry files, one log line says
// where, and a new journal takes the next change: changes work again.
TEST_F(UndoCall, ADamagedJournalIsMovedAsideAndChangesWorkAgain) {
  struct Case {
    const char* what;
    off_t at;  // where the garbage goes
    size_t bytes;
  };
  const Case cases[] = {{"the whole file", 0, 8192}, {"a page of its records", 4096, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = MakeTree();
    const std::string folder = dir_ / ("state/tasks/" + std::to_string(alice_.uid));
    const std::string db = folder + "/journal.db";
    RunToEnd(Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"}), tarntest::kAlice);
    ASSERT_EQ(tarntest::Run({"/usr/bin/sqlite3", db, "PRAGMA wal_checkpoint(TRUNCATE);"}).exitCode, 0);
    {
      const int fd = open(db.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::string garbage(c.bytes, '\x5a');
      ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), c.at), static_cast<ssize_t>(garbage.size()));
      close(fd);
    }
    const std::string log = dir_ / "log";
    tarntest::WriteFile(log, "", 0666);
    tarntest::RunOptions logged;
    logged.environment = {"TARN_LOG_FILE=" + log};
    tarntest::Call(config_, tarntest::kAlice, {"TARN.Ondel.Journal", "1", "list"}, logged);
    Json::Value data;
    const CallResult started =
        tarntest::Call(config_, tarntest::kAlice,
                       {"TARN.Ondel.Property", "1", "set", "files=" + JsonArray({top}),
                        "dir_paths=" + JsonArray({"/data"}), "mode=0750", "posix_mode_recur=true"},
                       logged);
    const std::string id = RunToEnd(started, tarntest::kAlice, &data);
    EXPECT_EQ(data["result"], "success") << data;
    const Json::Value changes = List(tarntest::kAlice).reply["data"]["changes"];
    ASSERT_EQ(changes.size(), 1u) << changes;
    EXPECT_EQ(changes[0]["taskid"], id);
    RunToEnd(Undo(tarntest::kAlice, id), tarntest::kAlice, &data);
    EXPECT_EQ(data["result"], "success") << data;
    EXPECT_EQ(tarntest::ModeOf(top + "/a") & 07777, 0700u) << "the new change undone";

    int damaged = 0, entriesAside = 0;
    for (const std::string& name : Names(folder)) {
      if (name.rfind("journal.db.damaged-", 0) != 0) continue;
      damaged += name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos &&
                 name.find(".journal-") == std::string::npos;
      entriesAside += name.find(".journal-1.") != std::string::npos;
    }
    EXPECT_EQ(damaged, 1);
    EXPECT_EQ(entriesAside, 1) << "the old change's entry file kept beside it";
    int lines = 0;
    for (const std::string& line : tarntest::ReadLines(log)) lines += line.find("was damaged") != std::string::npos;
    EXPECT_EQ(lines, 1) << tarntest::ReadFile(log);
    ASSERT_EQ(tarntest::Run({"/bin/rm", "-rf", top, dir_ / "state", log}).exitCode, 0);
  }
}

// A journal that fills its disk gives its room back: with journal_max_mb
// larger than the disk, one change after another on a small disk each
// drops the oldest changes where a write of its own met the full disk, so
// that every one starts and ends, and the latest is undone whole. Then a
// smaller journal_max_mb is kept from the next request on, before anything
// else is written.
TEST_F(UndoCall, AJournalThatFillsItsDiskDropsItsOldestChangesForRoom) {
  const std::string state = dir_ / "state";
  tarntest::LoopMount mount(dir_ / "image", state, 24 << 20, 4096);
  if (!mount.mounted()) GTEST_SKIP() << "no loop-mounted ext4 here";
  const std::string top = MakeTree(8000);
  const std::vector<std::string> modes[] = {{"mode=0700", "posix_mode_recur=true"},
                                            {"mode=0750", "posix_mode_recur=true"}};
  // The first makes the stores; then the disk has room for some 5 more
  // changes' entries (half a MiB each) beside the stores' logs.
  RunToEnd(Set(tarntest::kAlice, top, modes[1]), tarntest::kAlice);
  ASSERT_TRUE(mount.Fill("filler", 4 << 20));
  std::string last;
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    Json::Value data;
    const CallResult started = Set(tarntest::kAlice, top, modes[i % 2]);
    ASSERT_EQ(started.reply["data"]["running"], 1) << started.out;
    last = RunToEnd(started, tarntest::kAlice, &data);
    ASSERT_EQ(data["result"], "success") << data;
  }
  const Json::Value changes = List(tarntest::kAlice).reply["data"]["changes"];
  EXPECT_LT(changes.size(), 13u) << "the oldest were dropped";
  EXPECT_EQ(changes[0]["taskid"], last);
  EXPECT_FALSE(changes[0].isMember("unreadable")) << changes[0];
  Json::Value data;
  RunToEnd(Undo(tarntest::kAlice, last), tarntest::kAlice, &data);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(tarntest::ModeOf(top + "/a") & 07777, 0750u) << "the latest undone: the mode of the one before";

  // A smaller size is kept at the next request, an undo's preview included.
  config_ = tarntest::WriteTestConfig(dir_, "journal_max_mb = 1\n" + Shares());
  RunToEnd(Set(tarntest::kAlice, top, modes[0]), tarntest::kAlice, &data);
  EXPECT_EQ(data["result"], "success") << data;
  uint64_t bytes = 0;
  for (const std::string& file : EntryFiles()) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
  }
  EXPECT_LT(bytes, 2u << 20) << "what journal_max_mb no longer keeps is gone";
}

// A full disk and a journal with nothing it may drop: the change's journal
// record or its task cannot be stored, so "set" is refused (461 or 462,
// whichever store meets the full disk first) and changes nothing.
TEST_F(UndoCall, AFullDiskRefusesTheChangeWhoseJournalCannotBeWritten) {
  const std::string state = dir_ / "state";
  tarntest::LoopMount mount(dir_ / "image", state, 8 << 20, 4096);
  if (!mount.mounted()) GTEST_SKIP() << "no loop-mounted ext4 here";
  const std::string top = MakeTree();
  RunToEnd(Set(tarntest::kAlice, top, {"mode=0700", "posix_mode_recur=true"}), tarntest::kAlice);
  ASSERT_TRUE(StoreLogsReused(state));
  ASSERT_TRUE(JournalEmptied(state));
  const auto before = Snapshot(top);
  ASSERT_TRUE(mount.Fill("filler"));

  const CallResult refused = Set(tarntest::kAlice, top, {"mode=0750", "posix_mode_recur=true"});
  const int code = refused.reply["error"]["code"].asInt();
  EXPECT_TRUE(code == 461 || code == 462) << refused.out << refused.err;
  EXPECT_NE(refused.reply["error"]["detail"]["reason"].asString().find("full"), std::string::npos) << refused.out;
  EXPECT_EQ(Snapshot(top), before) << "nothing changed";
  ASSERT_EQ(unlink((state + "/filler").c_str()), 0);
  EXPECT_EQ(List(tarntest::kAlice).reply["data"]["changes"].size(), 0u) << "the refused change left no record";
}

}  // namespace
