// The change of "set" through the real request path, as real users: the
// driver module runs the background child's steps (checks, then the change)
// in the request process under the user's identity and answers the work
// object.
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "accounts_fixture.h"
#include "test_support.h"

namespace {

using tarntest::JsonArray;

// Ownership and the twelve mode bits (permissions, set-id and sticky) of one entry, without the
// file type.
struct Entry {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// Uses lstat, so a link is described itself and not its target. When the entry is missing the test
// is marked failed and zeros come back, which look like root's uid and mode 0.
Entry EntryOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

class Driver : public tarntest::ThreeAccountsTest {
 protected:
  void SetUp() override {
    ThreeAccountsTest::SetUp();
    if (IsSkipped()) return;
    mkdir((dir_ / "data2").c_str(), 0755);
    mkdir((dir_ / "outside").c_str(), 0755);
    tarntest::WriteFile(dir_ / "outside/secret", "", 0600);
    config_ = tarntest::WriteTestConfig(
        dir_, global_ + "module_dir = " + TARN_TEST_MODULE_DIR + "\n[share data]\npath = " + share_ +
                  "\nrw = tarn_t_alice, tarn_t_bob\n[share data2]\npath = " + dir_.path() +
                  "/data2\nrw = tarn_t_alice\n");
  }

  // Runs the change; returns the work object, or the error envelope.
  Json::Value Apply(const std::string& user, const std::vector<std::string>& folders,
                    const std::vector<std::string>& items, const std::vector<std::string>& extra) {
    // Callers pass one folder for each item, in the same order, and both lists travel as JSON
    // arrays.
    std::vector<std::string> request = {"TARN.Test.PropertyDriver", "1", "apply", "files=" + JsonArray(items),
                                        "dir_paths=" + JsonArray(folders)};
    request.insert(request.end(), extra.begin(), extra.end());
    const tarntest::CallResult r = tarntest::Call(config_, user, request);
    // The exit code is 0 even when the change is refused or partly fails; such failures are found
    // in the returned work object.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.reply["data"];
  }

  // The same, with the request process stopped between the checks and the
  // change: meanwhile is run then, and the process continued.
  Json::Value ApplyWithPauseAfterChecks(const std::string& user, const std::vector<std::string>& folders,
                                        const std::vector<std::string>& items, const std::vector<std::string>& extra,
                                        const std::function<void()>& meanwhile) {
    // The command is spelled out here because the test needs the pid of the request process, to
    // see it stop and to continue it.
    std::vector<std::string> argv = {TARN_WEBAPI_BIN,
                                     "call",
                                     "--config",
                                     config_,
                                     "--user",
                                     user,
                                     "TARN.Test.PropertyDriver",
                                     "1",
                                     "apply",
                                     "files=" + JsonArray(items),
                                     "dir_paths=" + JsonArray(folders)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe(out) != 0) return Json::Value("no pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      // The reply goes to standard output, now the pipe. Both original descriptors are closed so
      // that none stays open in the executed program.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      // Set after the fork, so only this one request process stops; plain Apply calls are not
      // affected.
      setenv("TARN_TEST_STOP_AFTER_CHECKS", "1", 1);
      // execv takes writable char pointers ended by a null one. They point into argv, which must
      // stay unchanged until the call.
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(&a[0]);
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv fails; _exit leaves without running the test process's exit
      // handlers in the copy.
      _exit(127);
    }
    // As long as the parent held a write end, the read loop below would never see the end of the
    // output.
    close(out[1]);
    int status = 0;
    // WUNTRACED lets the wait return when the child stops; without it the test would hang, as a
    // stopped child hasn't ended.
    EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    const bool stopped = WIFSTOPPED(status);
    EXPECT_TRUE(stopped) << "the driver did not stop after the checks, status " << status;
    if (stopped) {
      meanwhile();
      kill(pid, SIGCONT);
      // The second wait replaces the stop status with the exit status that is checked at the end.
      // The output is read only afterwards, so the reply must fit the pipe's buffer.
      waitpid(pid, &status, 0);
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return tarntest::ParseJson(text)["data"];
  }

  // Creates a file or folder below the share, root's unless told otherwise, and returns its
  // absolute path.
  std::string Make(const std::string& relative, mode_t mode, uid_t uid = 0, gid_t gid = 0, bool folder = false) {
    const std::string path = share_ + "/" + relative;
    if (folder) {
      mkdir(path.c_str(), mode);
      // mkdir's mode is cut by the umask, so it is set again: with umask 022 a folder asked for as
      // 0777 would otherwise be 0755.
      chmod(path.c_str(), mode);
    } else {
      tarntest::WriteFile(path, "", mode);
    }
    chown(path.c_str(), uid, gid);
    return path;
  }

  std::string global_;  // further lines of [global]
  std::string config_;
};

// The walks of trees with 1, 2 and 8 workers, whatever the disk.
class DriverWorkers : public Driver, public ::testing::WithParamInterface<unsigned int> {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which writes global_ into the configuration.
    global_ = "walk_workers = " + std::to_string(GetParam()) + "\n";
    Driver::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(OneTwoEight, DriverWorkers, ::testing::Values(1u, 2u, 8u));

TEST_F(Driver, NonAdministratorChangesModesOfOwnItemsOnly) {
  const std::string own = Make("own", 0644, alice_.uid, alice_.gid);
  const std::string bobs = Make("bobs", 0644, bob_.uid, bob_.gid);
  // The nine parts are read, write and execute for owner, group and others: -1 keeps a bit, 0
  // clears it, 1 sets it. The single 0 is the others' read bit, so 0644 becomes 0640.
  const Json::Value work = Apply(alice_.name, {"/data", "/data"}, {own, bobs},
                                 {"mode=-1:-1:-1:-1:-1:-1:0:-1:-1", "owner=" + std::string(tarntest::kBob)});
  // Bob's item is passed over without an error, so the work as a whole still succeeds.
  EXPECT_EQ(work["result"].asString(), "success") << work.toStyledString();
  EXPECT_EQ(EntryOf(own).mode, 0640u);
  EXPECT_EQ(EntryOf(own).uid, alice_.uid) << "only administrators change owners";
  EXPECT_EQ(EntryOf(bobs).mode, 0644u) << "someone else's item is left alone";
}

TEST_F(Driver, AdministratorChangesATreeAndAFailingItemStopsOnlyItself) {
  const std::string first = Make("first", 0600);
  const std::string second = Make("second", 0600);
  const std::string third = Make("third", 0600);
  // The immutable flag makes changes of mode and owner fail even for a privileged process, which
  // gives one item that must fail between two that must not.
  ASSERT_EQ(tarntest::Run({"/usr/bin/chattr", "+i", second}).exitCode, 0);
  const Json::Value work =
      Apply(admin_.name, {"/data", "/data", "/data"}, {first, second, third},
            {"mode=1:1:-1:1:-1:-1:1:-1:-1", "owner=" + alice_.name, "group=" + std::string(tarntest::kStaffGroup)});
  // Cleared before the first assertion that can leave the test, or the immutable file would remain
  // and could not be deleted.
  tarntest::Run({"/usr/bin/chattr", "-i", second});
  EXPECT_EQ(work["result"].asString(), "fail");
  ASSERT_EQ(work["errItems"].size(), 1u) << work.toStyledString();
  EXPECT_EQ(work["errItems"][0]["code"].asInt(), 407);
  // The failure is recorded for its item only; the error of the whole work stays 0 although the
  // result is "fail".
  EXPECT_EQ(work["errno"]["code"].asInt(), 0);
  const gid_t staff = getgrnam(tarntest::kStaffGroup)->gr_gid;
  // The mode sets the owner's read and write and the read bits of group and others, so 0600
  // becomes 0644. The third item shows that work went on after the failed one.
  for (const std::string& changed : {first, third}) {
    const Entry e = EntryOf(changed);
    EXPECT_EQ(e.mode, 0644u) << changed;
    EXPECT_EQ(e.uid, alice_.uid);
    EXPECT_EQ(e.gid, staff);
  }
  EXPECT_EQ(EntryOf(second).uid, 0u);
}

TEST_F(Driver, ItemPathsThatLeaveTheShareAreRefusedAndNothingChanges) {
  const std::string r = dir_.path();
  Make("docs", 0755, 0, 0, true);
  symlink((r + "/outside").c_str(), (share_ + "/docs/out").c_str());
  // These refusals concern the whole request, so the code is looked for in errno and not in
  // errItems. In the third case a bare text comparison would accept data2, because its path starts
  // with the path of data.
  const struct {
    const char* label;
    std::string folder;
    std::string item;
    int code;
  } cases[] = {
      {"\"..\" in the item", "/data", share_ + "/../outside/secret", 407},
      {"a link component out of the share", "/data/docs", share_ + "/docs/out/secret", 407},
      {"a sibling share's name as prefix", "/data", r + "/data2", 402},
      {"the shares' parent", "/data", r, 402},
      {"\"..\" in the folder", "/data/../data2", r + "/data2", 402},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each refused request asks for a new mode and a new owner, so had one got through, the checks
    // after the loop would see it.
    const Json::Value work = Apply(admin_.name, {c.folder}, {c.item}, {"mode=0777", "owner=" + alice_.name});
    EXPECT_EQ(work["result"].asString(), "fail");
    EXPECT_EQ(work["errno"]["code"].asInt(), c.code) << work.toStyledString();
  }
  EXPECT_EQ(EntryOf(r + "/outside/secret").mode, 0600u);
  EXPECT_EQ(EntryOf(r + "/outside/secret").uid, 0u);
  EXPECT_EQ(EntryOf(r + "/data2").uid, 0u);
}

TEST_P(DriverWorkers, NamesAreBytes) {
  const std::string folder = Make("odd", 0755, 0, 0, true);
  // A line break, bytes that are not UTF-8, a name like an option and shell syntax. Only the
  // folder's path goes into the request; the walk itself must find these names and handle them
  // unchanged.
  const std::vector<std::string> names = {"new\nline", "bad\xff\xfeutf8", "-rf", "$(touch x); `y` *"};
  for (const auto& name : names) Make("odd/" + name, 0600);
  const Json::Value work =
      Apply(admin_.name, {"/data"}, {folder},
            {"mode=0640", "posix_mode_recur=true", "owner=" + alice_.name, "posix_owner_recur=true"});
  EXPECT_EQ(work["result"].asString(), "success") << work.toStyledString();
  for (const auto& name : names) {
    const Entry e = EntryOf(folder + "/" + name);
    EXPECT_EQ(e.mode, 0640u) << name;
    EXPECT_EQ(e.uid, alice_.uid) << name;
  }
}

// A user who may rename inside the share swaps the item for a link to
// another user's folder or file right after the checks: the change still
// acts on what was checked, and the link's target stays as it was.
TEST_P(DriverWorkers, AnItemSwappedForALinkAfterItsCheckIsNotFollowed) {
  const struct {
    const char* label;
    bool folder;
    std::vector<std::string> extra;
  } cases[] = {
      {"a folder, changed with its tree",
       true,
       {"owner=" + alice_.name, "posix_owner_recur=true", "mode=0700", "posix_mode_recur=true"}},
      {"a file", false, {"owner=" + alice_.name, "mode=0700"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Keeps the entries of the two cases apart in the one share: ud and vd for the folder, uf and
    // vf for the file.
    const std::string tag = c.folder ? "d" : "f";
    Make("u" + tag, 0755, alice_.uid, alice_.gid, true);
    const std::string mine = Make("u" + tag + "/mine", 0755, bob_.uid, bob_.gid, c.folder);
    if (c.folder) Make("u" + tag + "/mine/inner", 0644, bob_.uid, bob_.gid);
    // The link's target starts with the same owner and mode as the item, so any difference
    // afterwards comes from the change.
    const std::string theirs = Make("v" + tag, 0755, bob_.uid, bob_.gid, c.folder);
    if (c.folder) Make("v" + tag + "/inner", 0644, bob_.uid, bob_.gid);

    const Json::Value work = ApplyWithPauseAfterChecks(admin_.name, {"/data/u" + tag}, {mine}, c.extra, [&] {
      // A failed assertion here leaves only the lambda; the stopped process is still continued and
      // collected.
      ASSERT_EQ(rename(mine.c_str(), (mine + ".away").c_str()), 0);
      // The link is relative to the folder that holds it: from data/ud, "../vd" leads to data/vd.
      ASSERT_EQ(symlink(("../v" + tag).c_str(), mine.c_str()), 0);
    });
    EXPECT_EQ(work["result"].asString(), "success") << work.toStyledString();
    std::vector<std::string> targets = {theirs};
    // The entry that was checked now lives under its new name, and that is where the change must
    // have arrived.
    std::vector<std::string> checked = {mine + ".away"};
    if (c.folder) targets.push_back(theirs + "/inner"), checked.push_back(mine + ".away/inner");
    for (const std::string& path : targets) {
      EXPECT_EQ(EntryOf(path).uid, bob_.uid) << path;
      // Nothing was created with 0700, so that mode on a target would mean the link had been
      // followed.
      EXPECT_NE(EntryOf(path).mode, 0700u) << path;
    }
    for (const std::string& path : checked) {
      EXPECT_EQ(EntryOf(path).uid, alice_.uid) << path;
      EXPECT_EQ(EntryOf(path).mode, 0700u) << path;
    }
  }
}

// A bind mount (a folder and a file from outside the share) and a tmpfs
// inside a tree: a recursive change neither changes nor enters them, reports
// each as an error item, and changes the rest of the tree.
// A mount a test made, taken off again when the test ends.
struct Mounted {
  std::string where;
  bool ok;
  ~Mounted() {
    if (ok) umount2(where.c_str(), MNT_DETACH);
  }
};

TEST_P(DriverWorkers, TheWalkStaysOnTheItemsMount) {
  const std::string outside = dir_ / "outside";
  const std::string tree = Make("t", 0755, 0, 0, true);
  Make("t/f", 0644);
  Make("t/bound", 0755, 0, 0, true);
  Make("t/bound-file", 0644);
  Make("t/scratch", 0755, 0, 0, true);
  Mounted folder{tree + "/bound", mount(outside.c_str(), (tree + "/bound").c_str(), nullptr, MS_BIND, nullptr) == 0};
  Mounted file{tree + "/bound-file",
               mount((outside + "/secret").c_str(), (tree + "/bound-file").c_str(), nullptr, MS_BIND, nullptr) == 0};
  Mounted scratch{tree + "/scratch", mount("none", (tree + "/scratch").c_str(), "tmpfs", 0, "mode=0755") == 0};
  ASSERT_TRUE(folder.ok && file.ok && scratch.ok) << "mount: " << strerror(errno);
  tarntest::WriteFile(tree + "/scratch/inside", "", 0600);

  const Json::Value work =
      Apply(admin_.name, {"/data"}, {tree},
            {"mode=0700", "posix_mode_recur=true", "owner=" + alice_.name, "posix_owner_recur=true"});
  EXPECT_EQ(work["result"].asString(), "fail");
  ASSERT_EQ(work["errItems"].size(), 3u) << work.toStyledString();
  for (const Json::Value& item : work["errItems"]) EXPECT_EQ(item["code"].asInt(), 402);
  for (const std::string& untouched : {outside, outside + "/secret", tree + "/scratch", tree + "/scratch/inside"}) {
    EXPECT_EQ(EntryOf(untouched).uid, 0u) << untouched;
    EXPECT_NE(EntryOf(untouched).mode, 0700u) << untouched;
  }
  for (const std::string& changed : {tree, tree + "/f"}) {
    EXPECT_EQ(EntryOf(changed).uid, alice_.uid) << changed;
    EXPECT_EQ(EntryOf(changed).mode, 0700u) << changed;
  }
}

// On an overlay (the root of many containers) a file reports the device of
// the layer it comes from, not the overlay's own: the whole tree is still
// one mount and is changed, and a real mount inside it is still neither
// changed nor entered. The upper layer lies on a tmpfs, so that lower and
// upper files each report a device of their own.
TEST_P(DriverWorkers, AnOverlayIsOneMountThoughItsFilesReportTheirLayersDevices) {
  const std::string lower = dir_ / "lower", layers = dir_ / "layers";
  for (const std::string& folder : {lower, lower + "/t", lower + "/t/sub", lower + "/t/inner", layers}) {
    mkdir(folder.c_str(), 0755);
  }
  tarntest::WriteFile(lower + "/t/f", "", 0644);
  tarntest::WriteFile(lower + "/t/sub/g", "", 0644);
  Mounted upper{layers, mount("none", layers.c_str(), "tmpfs", 0, "mode=0755") == 0};
  ASSERT_TRUE(upper.ok) << "mount: " << strerror(errno);
  mkdir((layers + "/upper").c_str(), 0755);
  mkdir((layers + "/work").c_str(), 0755);
  const std::string options = "lowerdir=" + lower + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
  Mounted overlay{share_, mount("overlay", share_.c_str(), "overlay", 0, (options + ",xino=off").c_str()) == 0 ||
                              mount("overlay", share_.c_str(), "overlay", 0, options.c_str()) == 0};
  if (!overlay.ok) GTEST_SKIP() << "no overlay here: " << strerror(errno);
  const std::string tree = share_ + "/t";
  Make("t/new", 0644);  // in the upper layer
  Mounted inner{tree + "/inner", mount("none", (tree + "/inner").c_str(), "tmpfs", 0, "mode=0755") == 0};
  ASSERT_TRUE(inner.ok) << "mount: " << strerror(errno);
  tarntest::WriteFile(tree + "/inner/inside", "", 0600);

  const Json::Value work =
      Apply(admin_.name, {"/data"}, {tree},
            {"mode=0700", "posix_mode_recur=true", "owner=" + alice_.name, "posix_owner_recur=true"});
  EXPECT_EQ(work["result"].asString(), "fail");
  ASSERT_EQ(work["errItems"].size(), 1u) << work.toStyledString();
  EXPECT_EQ(work["errItems"][0]["code"].asInt(), 402);
  for (const std::string& untouched : {tree + "/inner", tree + "/inner/inside"}) {
    EXPECT_EQ(EntryOf(untouched).uid, 0u) << untouched;
    EXPECT_NE(EntryOf(untouched).mode, 0700u) << untouched;
  }
  for (const std::string& changed : {tree, tree + "/f", tree + "/new", tree + "/sub", tree + "/sub/g"}) {
    EXPECT_EQ(EntryOf(changed).uid, alice_.uid) << changed;
    EXPECT_EQ(EntryOf(changed).mode, 0700u) << changed;
  }
}

// Set-id bits asked for are set, or the item is an error item: an
// administrator keeps CAP_FSETID, and every mode written is read back.
TEST_F(Driver, SetIdBitsAskedForAreSetOrTheItemFails) {
  const gid_t staff = getgrnam(tarntest::kStaffGroup)->gr_gid;
  // The files start as 0644. In the last case the kernel drops the set-group-id bit without
  // failing the call, as the caller is neither in the group nor holds CAP_FSETID; only reading the
  // mode back shows 0755 in place of 2755.
  const struct {
    const char* label;
    bool administrator;
    uid_t uid;
    gid_t gid;
    std::vector<std::string> extra;
    mode_t expected;
    int errorItem;  // 0: success
  } cases[] = {
      {"2755, the administrator outside the file's group", true, 0, 0, {"mode=2755"}, 02755, 0},
      {"07777", true, 0, 0, {"mode=7777"}, 07777, 0},
      {"6755 with a new owner and group",
       true,
       0,
       0,
       {"mode=6755", "owner=" + alice_.name, "group=" + std::string(tarntest::kStaffGroup)},
       06755,
       0},
      {"2755 by the owner outside the file's group", false, alice_.uid, bob_.gid, {"mode=2755"}, 0755, 407},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter names the files setid0 to setid3 in the order of the cases.
    const std::string file = Make("setid" + std::to_string(n++), 0644, c.uid, c.gid);
    const Json::Value work = Apply(c.administrator ? admin_.name : alice_.name, {"/data"}, {file}, c.extra);
    EXPECT_EQ(EntryOf(file).mode, c.expected);
    if (c.errorItem == 0) {
      EXPECT_EQ(work["result"].asString(), "success") << work.toStyledString();
    } else {
      EXPECT_EQ(work["result"].asString(), "fail");
      ASSERT_EQ(work["errItems"].size(), 1u) << work.toStyledString();
      EXPECT_EQ(work["errItems"][0]["code"].asInt(), c.errorItem);
    }
  }
  // The third case is the one that asks for the staff group.
  EXPECT_EQ(EntryOf(share_ + "/setid2").gid, staff);
}

// Inside a walk too, a set-group-id bit the kernel drops (for a user outside
// the file's group) is read back and gives an error item, while the other
// entries, whose modes are not read back where the file system keeps them
// as written, are changed.
TEST_P(DriverWorkers, ASetIdBitDroppedInsideAWalkIsAnErrorItem) {
  const std::string tree = Make("t", 0755, alice_.uid, alice_.gid, true);
  Make("t/own", 0644, alice_.uid, alice_.gid);
  Make("t/foreign-group", 0644, alice_.uid, bob_.gid);
  const Json::Value work = Apply(alice_.name, {"/data"}, {tree}, {"mode=2755", "posix_mode_recur=true"});
  EXPECT_EQ(work["result"].asString(), "fail");
  ASSERT_EQ(work["errItems"].size(), 1u) << work.toStyledString();
  EXPECT_EQ(work["errItems"][0]["code"].asInt(), 407);
  EXPECT_EQ(EntryOf(tree + "/foreign-group").mode, 0755u);
  EXPECT_EQ(EntryOf(tree + "/own").mode, 02755u);
  EXPECT_EQ(EntryOf(tree).mode, 02755u);
}

// Random trees and random nine-part modes: the engine must give what
// coreutils gives for the equivalent symbolic mode and ownership change.
TEST_P(DriverWorkers, MatchesChmodAndChownOfCoreutilsOnRandomTrees) {
  // A fixed seed gives the same trees and modes in each run, so a failure can be repeated.
  std::mt19937 random(20261222);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string ours = "ours" + std::to_string(round);
    const std::string theirs = dir_ / ("theirs" + std::to_string(round));
    mkdir(theirs.c_str(), 0755);
    Make(ours, 0755, 0, 0, true);
    // The empty name stands for the top of the tree, so the top is compared too and can be drawn
    // as a parent.
    std::vector<std::string> entries = {""};
    std::vector<std::string> folders = {""};
    for (int n = 0; n < 60; ++n) {
      // Drawn from the folders made so far, which lets the tree grow in depth as well as in width.
      const std::string parent = folders[random() % folders.size()];
      const std::string name = parent + "/e" + std::to_string(n);
      const bool folder = random() % 4 == 0;
      // No set-group-id folders: the kernel clears that bit whenever a
      // non-member writes the mode, which coreutils does even when the mode
      // stays the same and the engine, rightly, does not.
      const mode_t mode = folder ? (0700 | (random() % 07777)) & ~S_ISGID : random() % 07777;
      const uid_t uid = random() % 2 ? bob_.uid : 0;
      // Kind, mode and owner are drawn before this loop, so both trees get identical entries.
      for (const std::string& base : {share_ + "/" + ours, theirs}) {
        const std::string path = base + name;
        if (folder) {
          mkdir(path.c_str(), 0700);
        } else {
          tarntest::WriteFile(path, "", 0600);
        }
        // Ownership goes first: changing it afterwards would clear set-id bits of files that the
        // random mode had just set.
        chown(path.c_str(), uid, uid == 0 ? 0 : bob_.gid);
        chmod(path.c_str(), mode);
      }
      entries.push_back(name);
      if (folder) folders.push_back(name);
      if (random() % 8 == 0) {
        // The links are not added to entries: chown with --no-dereference changes the links
        // themselves, so their owners may differ between the trees. They are there for the walk to
        // meet.
        for (const std::string& base : {share_ + "/" + ours, theirs}) {
          symlink("/etc/passwd", (base + parent + "/link" + std::to_string(n)).c_str());
        }
      }
    }
    int parts[9];
    std::string nine;
    std::string symbolic;
    const char* who[3] = {"u", "g", "o"};
    const char* bit[3] = {"r", "w", "x"};
    for (int k = 0; k < 9; ++k) {
      // The remainder 0, 1 or 2 becomes -1, 0 or 1: keep, clear or set.
      parts[k] = static_cast<int>(random() % 3) - 1;
      nine += (k ? ":" : "") + std::to_string(parts[k]);
      // Kept bits give no clause. Part 4 with value 0, for example, becomes "g-w": 4 / 3 picks the
      // group and 4 % 3 the write bit.
      if (parts[k] >= 0)
        symbolic += std::string(symbolic.empty() ? "" : ",") + who[k / 3] + (parts[k] ? "+" : "-") + bit[k % 3];
    }
    // With all nine parts -1 there would be no symbolic mode for chmod. The first part is then
    // turned into 1 in each form; substr(2) cuts off exactly its "-1".
    if (symbolic.empty()) symbolic = "u+r", parts[0] = 1, nine = "1" + nine.substr(2);

    const std::string item = share_ + "/" + ours;
    // The item is listed twice, yet the tree must end up as after a single chmod and a single
    // chown.
    const Json::Value work =
        Apply(admin_.name, {"/data", "/data"}, {item, item},
              {"mode=" + nine, "posix_mode_recur=true", "owner=" + alice_.name, "posix_owner_recur=true"});
    EXPECT_EQ(work["result"].asString(), "success") << work.toStyledString();
    // Coreutils runs with the administrator's identity and capabilities too:
    // the kernel's rules on set-id bits depend on them.
    const std::vector<std::string> asAdmin = {"/usr/bin/setpriv",
                                              "--reuid=" + admin_.name,
                                              "--regid=" + admin_.name,
                                              "--init-groups",
                                              "--inh-caps=-all,+chown,+fowner,+fsetid,+dac_read_search",
                                              "--ambient-caps=-all,+chown,+fowner,+fsetid,+dac_read_search",
                                              "--bounding-set=-all,+chown,+fowner,+fsetid,+dac_read_search",
                                              "--"};
    std::vector<std::string> chmodR = asAdmin, chownR = asAdmin;
    // chmod runs before chown because the order shows in the result: a change of owner clears
    // set-id bits, the set-group-id bit depending on whether the group may execute, which chmod
    // may alter.
    chmodR.insert(chmodR.end(), {"/bin/chmod", "-R", symbolic, theirs});
    // No group is named, so each entry keeps its own, as in the request above; the gid comparison
    // below checks that.
    chownR.insert(chownR.end(), {"/bin/chown", "-R", "--no-dereference", alice_.name, theirs});
    ASSERT_EQ(tarntest::Run(chmodR).exitCode, 0) << symbolic;
    ASSERT_EQ(tarntest::Run(chownR).exitCode, 0);
    for (const std::string& name : entries) {
      const Entry a = EntryOf(item + name);
      const Entry b = EntryOf(theirs + name);
      EXPECT_EQ(a.mode, b.mode) << name << " mode " << nine << " = " << symbolic;
      EXPECT_EQ(a.uid, b.uid) << name;
      EXPECT_EQ(a.gid, b.gid) << name;
    }
  }
}

}  // namespace
