// What a change leaves behind: the transfer log, the records of the search
// the items came from, and the "photo" share's modes. Run through the
// driver module (the background child's steps) as real users.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "tarn/conf.h"
#include "tarn/dornlib.h"
#include "tarn/search.h"
#include "task_test_env.h"
#include "test_support.h"
#include "xferlog_receiver_process.h"

namespace {

using tarntest::JsonArray;

// What the tests compare after a change: numeric owner and group, plus the permission bits without
// the file type.
struct Stat {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
// Uses lstat, so a symbolic link would report its own owner and mode rather than its target's. The
// mask drops the file type: a regular file's 0100644 comes back as 0644, which can be compared
// with a plain mode.
Stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Fixture with a small tree under two shares. Each test writes its own configuration, makes the
// change through a call as the admin account, then inspects what was left behind.
class Aftermath : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so tests may rely on both
    // accounts being filled in.
    if (!tarntest::FindTestAccounts({{tarntest::kAdmin, &admin_}, {tarntest::kAlice, &alice_}})) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    // Parents come before children because mkdir creates one level at a time.
    for (const char* folder : {"data", "data/tree", "data/tree/sub", "Photos"}) mkdir((dir_ / folder).c_str(), 0755);
    tarntest::WriteFile(dir_ / "data/tree/sub/a", "12345", 0644);
    // The length matters: these three bytes are the size=3 expected in the transfer log.
    tarntest::WriteFile(dir_ / "data/file", "123", 0644);
    tarntest::WriteFile(dir_ / "Photos/p.jpg", "", 0644);
  }
  // The extra lines go in before the first [share ...] header; placed after it they would belong
  // to a share instead of the global settings. The photo share is written as PHOTO on purpose, to
  // exercise the case-insensitive match.
  std::string Config(const std::string& extra) {
    return tarntest::WriteTestConfig(dir_, std::string("module_dir = ") + TARN_TEST_MODULE_DIR + "\n" + extra +
                                               "[share data]\npath = " + dir_.path() +
                                               "/data\n[share PHOTO]\npath = " + dir_.path() + "/Photos\n");
  }
  // Folders and items are parallel lists: folders[i] is the share path given for items[i], so both
  // need the same length and order. A failed call is recorded as a test failure but does not stop
  // the test, so callers still check the returned data.
  Json::Value Apply(const std::string& config, const std::vector<std::string>& folders,
                    const std::vector<std::string>& items, const std::vector<std::string>& extra) {
    std::vector<std::string> request = {"TARN.Test.PropertyDriver", "1", "apply", "files=" + JsonArray(items),
                                        "dir_paths=" + JsonArray(folders)};
    request.insert(request.end(), extra.begin(), extra.end());
    const tarntest::CallResult r = tarntest::Call(config, admin_.name, request);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.reply["data"];
  }

  tarntest::TempDir dir_;
  tarntest::TestUser admin_, alice_;
};

TEST_F(Aftermath, TransferLogRecordsEachChangedItemOnceWhenSwitchedOnInAnyCase) {
  const std::string config = Config("filebrowserxferlog = YES\n");
  // The receiver, as serve would run it.
  tarntest::XferLogReceiver receiver(dir_, config);

  // The third item's folder is the item itself.
  const Json::Value work = Apply(config, {"/data", "/data", "/data/tree/sub"},
                                 {dir_ / "data/tree", dir_ / "data/file", dir_ / "data/tree/sub"},
                                 {"mode=1:1:-1:-1:-1:-1:-1:-1:-1", "posix_mode_recur=true"});
  EXPECT_EQ(work["result"].asString(), "success") << work.toStyledString();
  // Three items were requested, and the recursive change also reaches data/tree/sub/a. A record
  // for that file would make the count four.
  const std::vector<std::string> lines = receiver.LinesOnce(3);
  receiver.Stop();

  // Fatal, because the loop below indexes lines[0] to lines[2].
  ASSERT_EQ(lines.size(), 3u) << "one record per item, none for the entries below";
  // Rows follow the order of the request. Both folders expect action=8 and size 0, while the plain
  // file expects action=7 and its three bytes.
  const struct {
    const char* action;
    const char* folder;
    const char* size;
    const char* path;
  } expected[] = {
      {"action=8", "folder=1", "size=0", "path=/data/tree"},
      {"action=7", "folder=0", "size=3", "path=/data/file"},
      {"action=8", "folder=1", "size=0", "path=/data/tree/sub"},
  };
  for (size_t i = 0; i < 3; ++i) {
    for (const char* field : {expected[i].action, expected[i].folder, expected[i].size, expected[i].path}) {
      EXPECT_NE(lines[i].find(std::string("\t") + field), std::string::npos) << field << " in " << lines[i];
    }
    // The tabs on both sides make the match exact: uid=100 would not be found inside uid=1000.
    EXPECT_NE(lines[i].find("\tuid=" + std::to_string(admin_.uid) + "\t"), std::string::npos) << lines[i];
  }
}

TEST_F(Aftermath, TransferLogIsOffWithoutTheSwitch) {
  const std::string log = dir_ / "captured";
  const std::string config = Config("");
  tarntest::RunOptions options;
  // Sends the call's log to a file of this test's own, which is searched below for any trace of
  // the transfer log.
  options.environment = {"TARN_LOG_FILE=" + log};
  const tarntest::CallResult r =
      tarntest::Call(config, admin_.name,
                     {"TARN.Test.PropertyDriver", "1", "apply", "files=" + JsonArray({dir_ / "data/file"}),
                      "dir_paths=[\"/data\"]", "mode=0600"},
                     options);
  // The change has to succeed first; a call that did nothing would also leave no transfer record.
  EXPECT_EQ(r.reply["data"]["result"].asString(), "success") << r.out;
  EXPECT_EQ(tarntest::ReadFile(log).find("xferlog"), std::string::npos) << tarntest::ReadFile(log);
}

TEST_F(Aftermath, ThePhotoShareKeepsModesInAnyCaseButOwnersChange) {
  const Json::Value work =
      Apply(Config(""), {"/PHOTO"}, {dir_ / "Photos/p.jpg"}, {"mode=0600", "owner=" + alice_.name});
  EXPECT_EQ(work["result"].asString(), "success") << work.toStyledString();
  // Still the mode SetUp gave the file, although 0600 was requested and the call reported success.
  // The owner sent in the same request did take effect.
  EXPECT_EQ(StatOf(dir_ / "Photos/p.jpg").mode, 0644u);
  EXPECT_EQ(StatOf(dir_ / "Photos/p.jpg").uid, alice_.uid);
}

// The search's records, read as their owner (only the user's own processes
// open the user's search databases).
std::vector<TarnSearchRecord> Records(const tarntest::TestUser& user, const std::string& config, const std::string& id,
                                      const std::string& path) {
  // The records come back as JSON, since the lambda runs in another process and cannot fill this
  // one's variables.
  const Json::Value read = tarntest::InUserProcess(user.name, [&] {
    TarnConfSetPath(config);
    FileSearch::DornSearchDBTaskMgr searches(user.name.c_str());
    std::unique_ptr<FileSearch::DornSearchDBTask> db(searches.getDBTask("data", id.c_str()));
    std::vector<TarnSearchRecord> records;
    Json::Value out(Json::arrayValue);
    // A string instead of an array separates a failed read from a search with no matching record,
    // which gives an empty array.
    if (!db || !db->getRecs("data", path, &records)) return Json::Value("unreadable");
    for (const auto& r : records) {
      Json::Value record;
      record["uid"] = r.uid;
      record["gid"] = r.gid;
      record["owner"] = r.owner;
      record["group"] = r.group;
      out.append(record);
    }
    return out;
  });
  // Without this check a failed read would look like a deleted record: looping over a string value
  // yields nothing, so the caller would get an empty vector.
  EXPECT_TRUE(read.isArray()) << read;
  std::vector<TarnSearchRecord> records;
  for (const Json::Value& r : read) {
    TarnSearchRecord record;
    record.uid = r["uid"].asUInt();
    record.gid = r["gid"].asUInt();
    record.owner = r["owner"].asString();
    record.group = r["group"].asString();
    records.push_back(record);
  }
  return records;
}

TEST_F(Aftermath, SearchRecordsAreDeletedWhenTheItemNoLongerMatchesAndRefreshedOtherwise) {
  const std::string config = Config("");
  // The search looks for items owned by root, which everything SetUp created is. The steps below
  // share this one index and run in order, each starting from the records the previous one left.
  const tarntest::RunResult indexed = tarntest::Run({TARN_WEBAPI_BIN, "search-index", "--config", config, "--user",
                                                     admin_.name, "--by", "owner", "--match", "root", dir_ / "data"});
  ASSERT_EQ(indexed.exitCode, 0) << indexed.err;
  // The search id is the first line of the output.
  const std::string id = indexed.out.substr(0, indexed.out.find('\n'));
  const std::string file = dir_ / "data/file";
  const std::string a = dir_ / "data/tree/sub/a";
  // Baseline: the file must be in the index before its record can be seen to stay or go.
  ASSERT_EQ(Records(admin_, config, id, file).size(), 1u);
  const std::string staff = tarntest::kStaffGroup;

  // Only the group changes: refreshed, the owner's name kept.
  Json::Value work =
      Apply(config, {"/data"}, {file}, {"mode=-1", "group=" + staff, "search_taskid=" + id, "searchowenropt=owner"});
  EXPECT_EQ(work["result"].asString(), "success");
  std::vector<TarnSearchRecord> records = Records(admin_, config, id, file);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].group, staff);
  // Name and number are stored separately in the record, so both must have been refreshed.
  EXPECT_EQ(records[0].gid, getgrnam(staff.c_str())->gr_gid);
  EXPECT_EQ(records[0].owner, "root");

  // An owner "change" to the owner it has is no change: refreshed.
  Apply(config, {"/data"}, {file}, {"mode=-1", "owner=root", "search_taskid=" + id, "searchowenropt=owner"});
  EXPECT_EQ(Records(admin_, config, id, file).size(), 1u);

  // The owner the search looked for changes: the item falls out.
  Apply(config, {"/data"}, {file}, {"mode=-1", "owner=" + alice_.name, "search_taskid=" + id, "searchowenropt=owner"});
  // The file now belongs to alice and no longer matches owner root. This step comes last for this
  // file because no record remains to check afterwards.
  EXPECT_TRUE(Records(admin_, config, id, file).empty());

  // With no criterion, records are only ever refreshed.
  ASSERT_EQ(Records(admin_, config, id, a).size(), 1u);
  // The same owner change as before but without searchowenropt, so the record survives with alice
  // as owner even though the search was for root. It uses the other file, whose record the earlier
  // steps left in place.
  Apply(config, {"/data/tree/sub"}, {a}, {"mode=-1", "owner=" + alice_.name, "search_taskid=" + id});
  records = Records(admin_, config, id, a);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].uid, alice_.uid);
  EXPECT_EQ(records[0].owner, alice_.name);
}

}  // namespace
