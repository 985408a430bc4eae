// The change of "set" through the real request path, as real users: the
// driver module runs the background child's steps (checks, then the change)
// in the request process under the user's identity and answers the work
// object.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "test_support.h"

namespace {

using tarntest::JsonArray;

struct Entry {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Entry EntryOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::IsRoot() || !tarntest::FindUser(tarntest::kAlice, &alice_) ||
        !tarntest::FindUser(tarntest::kAdmin, &admin_) || !tarntest::FindUser(tarntest::kBob, &bob_)) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    share_ = dir_ / "data";
    mkdir(share_.c_str(), 0755);
    mkdir((dir_ / "data2").c_str(), 0755);
    mkdir((dir_ / "outside").c_str(), 0755);
    tarntest::WriteFile(dir_ / "outside/secret", "", 0600);
    config_ = tarntest::WriteTestConfig(
        dir_, std::string("module_dir = ") + TARN_TEST_MODULE_DIR + "\n[share data]\npath = " + share_ +
                  "\nrw = tarn_t_alice, tarn_t_bob\n[share data2]\npath = " + dir_.path() +
                  "/data2\nrw = tarn_t_alice\n");
  }

  // Runs the change; returns the work object, or the error envelope.
  Json::Value Apply(const std::string& user, const std::vector<std::string>& folders,
                    const std::vector<std::string>& items, const std::vector<std::string>& extra) {
    std::vector<std::string> request = {"TARN.Test.PropertyDriver", "1", "apply", "files=" + JsonArray(items),
                                        "dir_paths=" + JsonArray(folders)};
    request.insert(request.end(), extra.begin(), extra.end());
    const tarntest::CallResult r = tarntest::Call(config_, user, request);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.reply["data"];
  }

  std::string Make(const std::string& relative, mode_t mode, uid_t uid = 0, gid_t gid = 0, bool folder = false) {
    const std::string path = share_ + "/" + relative;
    if (folder) {
      mkdir(path.c_str(), mode);
      chmod(path.c_str(), mode);
    } else {
      tarntest::WriteFile(path, "", mode);
    }
    chown(path.c_str(), uid, gid);
    return path;
  }

  tarntest::TempDir dir_;
  tarntest::TestUser alice_, admin_, bob_;
  std::string share_;
  std::string config_;
};

TEST_F(Driver, NonAdministratorChangesModesOfOwnItemsOnly) {
  const std::string own = Make("own", 0644, alice_.uid, alice_.gid);
  const std::string bobs = Make("bobs", 0644, bob_.uid, bob_.gid);
  const Json::Value work = Apply(alice_.name, {"/data", "/data"}, {own, bobs},
                                 {"mode=-1:-1:-1:-1:-1:-1:0:-1:-1", "owner=" + std::string(tarntest::kBob)});
  EXPECT_EQ(work["result"].asString(), "success") << work.toStyledString();
  EXPECT_EQ(EntryOf(own).mode, 0640u);
  EXPECT_EQ(EntryOf(own).uid, alice_.uid) << "only administrators change owners";
  EXPECT_EQ(EntryOf(bobs).mode, 0644u) << "someone else's item is left alone";
}

TEST_F(Driver, AdministratorChangesATreeAndAFailingItemStopsOnlyItself) {
  const std::string first = Make("first", 0600);
  const std::string second = Make("second", 0600);
  const std::string third = Make("third", 0600);
  ASSERT_EQ(tarntest::Run({"/usr/bin/chattr", "+i", second}).exitCode, 0);
  const Json::Value work =
      Apply(admin_.name, {"/data", "/data", "/data"}, {first, second, third},
            {"mode=1:1:-1:1:-1:-1:1:-1:-1", "owner=" + alice_.name, "group=" + std::string(tarntest::kStaffGroup)});
  tarntest::Run({"/usr/bin/chattr", "-i", second});
  EXPECT_EQ(work["result"].asString(), "fail");
  ASSERT_EQ(work["errItems"].size(), 1u) << work.toStyledString();
  EXPECT_EQ(work["errItems"][0]["code"].asInt(), 407);
  EXPECT_EQ(work["errno"]["code"].asInt(), 0);
  const gid_t staff = getgrnam(tarntest::kStaffGroup)->gr_gid;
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
    const Json::Value work = Apply(admin_.name, {c.folder}, {c.item}, {"mode=0777", "owner=" + alice_.name});
    EXPECT_EQ(work["result"].asString(), "fail");
    EXPECT_EQ(work["errno"]["code"].asInt(), c.code) << work.toStyledString();
  }
  EXPECT_EQ(EntryOf(r + "/outside/secret").mode, 0600u);
  EXPECT_EQ(EntryOf(r + "/outside/secret").uid, 0u);
  EXPECT_EQ(EntryOf(r + "/data2").uid, 0u);
}

TEST_F(Driver, NamesAreBytes) {
  const std::string folder = Make("odd", 0755, 0, 0, true);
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

// Random trees and random nine-part modes: the engine must give what
// coreutils gives for the equivalent symbolic mode and ownership change.
TEST_F(Driver, MatchesChmodAndChownOfCoreutilsOnRandomTrees) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string ours = "ours" + std::to_string(round);
    const std::string theirs = dir_ / ("theirs" + std::to_string(round));
    mkdir(theirs.c_str(), 0755);
    Make(ours, 0755, 0, 0, true);
    std::vector<std::string> entries = {""};
    std::vector<std::string> folders = {""};
    for (int n = 0; n < 60; ++n) {
      const std::string parent = folders[random() % folders.size()];
      const std::string name = parent + "/e" + std::to_string(n);
      const bool folder = random() % 4 == 0;
      // No set-group-id folders: the kernel clears that bit whenever a
      // non-member writes the mode, which coreutils does even when the mode
      // stays the same and the engine, rightly, does not.
      const mode_t mode = folder ? (0700 | (random() % 07777)) & ~S_ISGID : random() % 07777;
      const uid_t uid = random() % 2 ? bob_.uid : 0;
      for (const std::string& base : {share_ + "/" + ours, theirs}) {
        const std::string path = base + name;
        if (folder) {
          mkdir(path.c_str(), 0700);
        } else {
          tarntest::WriteFile(path, "", 0600);
        }
        chown(path.c_str(), uid, uid == 0 ? 0 : bob_.gid);
        chmod(path.c_str(), mode);
      }
      entries.push_back(name);
      if (folder) folders.push_back(name);
      if (random() % 8 == 0) {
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
      parts[k] = static_cast<int>(random() % 3) - 1;
      nine += (k ? ":" : "") + std::to_string(parts[k]);
      if (parts[k] >= 0)
        symbolic += std::string(symbolic.empty() ? "" : ",") + who[k / 3] + (parts[k] ? "+" : "-") + bit[k % 3];
    }
    if (symbolic.empty()) symbolic = "u+r", parts[0] = 1, nine = "1" + nine.substr(2);

    const std::string item = share_ + "/" + ours;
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
                                              "--inh-caps=-all,+chown,+fowner,+dac_read_search",
                                              "--ambient-caps=-all,+chown,+fowner,+dac_read_search",
                                              "--bounding-set=-all,+chown,+fowner,+dac_read_search",
                                              "--"};
    std::vector<std::string> chmodR = asAdmin, chownR = asAdmin;
    chmodR.insert(chmodR.end(), {"/bin/chmod", "-R", symbolic, theirs});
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
