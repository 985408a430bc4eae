// Search databases and the extended file status on real files and real
// SQLite: which names may become file names, exact deletes and updates with
// bound parameters, null names keeping the stored ones, a database object
// that survives a fork, and users kept out of each other's databases.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tarn/error.h"
#include "tarn/file_stat.h"
#include "tarn/search.h"
#include "tarn/task.h"
#include "task_test_env.h"
#include "test_support.h"

namespace {

using tarntest::InUserProcess;
using tarntest::TaskStoreEnvironment;

// Runs search databases and the file status call against real files and a real per-user store.
// Registering the environment while static objects are built puts its set-up ahead of the first
// test; googletest owns the object from then on. In the SearchDB fixture a manager hands out
// database objects by volume and id, records go in through addRec with a status from
// QLIBCFileLStat, and getRecs reads back what delRecs and updatePermRecs left. The store must be
// prepared for a user before a database is made. Its tests use different ids, because a name
// already taken cannot be created again.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TaskStoreEnvironment);

TEST(SearchDBNames, OnlyPlainNamesBecomeFileNames) {
  struct Case {
    std::string name;
    bool plain;
  };
  // The two long names mark the limit: 128 characters pass, 129 do not. The last case gives its
  // length of 3 explicitly; built from the bare literal, the string would end at the zero byte and
  // become "a", which is a plain name.
  const Case cases[] = {
      {"vol1", true},
      {"0123456789abcdef0123456789abcdef", true},
      {"a.b-c_d", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a..b", false},
      {"../tasks", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(TarnSearchDBNameIsPlain(c.name), c.plain) << c.name;
  // The cast hands the null over as a C string, the way a missing request parameter would arrive.
  EXPECT_FALSE(TarnSearchDBNameIsPlain(static_cast<const char*>(nullptr)));
}

class SearchDB : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on a store that was
  // not prepared.
  void SetUp() override {
    user_ = tarntest::SelfUser();
    ASSERT_EQ(TarnTaskStorePrepare(user_.c_str()), 0);
  }
  // The caller owns the returned object, and null means the database was not made. The manager is
  // a temporary that is gone when this returns, so the object has to work without it.
  std::unique_ptr<FileSearch::DornSearchDBTask> Create(const char* volume, const char* id) {
    return std::unique_ptr<FileSearch::DornSearchDBTask>(
        FileSearch::DornSearchDBTaskMgr(user_.c_str()).createDBTask(volume, id));
  }
  // Looks up an existing database and makes none: a missing one gives null, as does a refused
  // name.
  std::unique_ptr<FileSearch::DornSearchDBTask> Get(const char* volume, const char* id) {
    return std::unique_ptr<FileSearch::DornSearchDBTask>(
        FileSearch::DornSearchDBTaskMgr(user_.c_str()).getDBTask(volume, id));
  }
  // Takes the status of a link itself, not of its target, with the owner and group names filled
  // in. The check is EXPECT because the fatal ASSERT forms cannot be used in a function that
  // returns a value.
  static TARNSTAT StatusOf(const std::string& path) {
    TARNSTAT status;
    EXPECT_EQ(QLIBCFileLStat(path.c_str(), TARN_FSTAT_NAMES | TARN_FSTAT_NOFOLLOW, &status), 0) << path;
    return status;
  }
  // Finding no record is still a success with an empty list. Callers that need a record use at(0),
  // which throws on an empty list instead of reading past its end.
  std::vector<TarnSearchRecord> Records(FileSearch::DornSearchDBTask* db, const std::string& share,
                                        const std::string& path) {
    std::vector<TarnSearchRecord> out;
    EXPECT_TRUE(db->getRecs(share, path, &out));
    return out;
  }
  std::string user_;
  tarntest::TempDir files_;
};

TEST_F(SearchDB, NamesThatAreNotPlainFindNoDatabaseEvenWhenTheFileExists) {
  // The returned object is destroyed at the end of this statement, so the next lookup has to find
  // the database by its file.
  ASSERT_TRUE(Create("vol", "abc"));
  EXPECT_TRUE(Get("vol", "abc"));
  EXPECT_FALSE(Get("vol", "missing")) << "no such database";
  EXPECT_FALSE(Get("other", "abc"));
  // Each of these would reach vol/abc.db if it were put into a path.
  EXPECT_FALSE(Get("vol/.", "abc"));
  EXPECT_FALSE(Get("vol", "./abc"));
  EXPECT_FALSE(Get("x/../vol", "abc"));
  // From the search folder this climbs one level and comes back down through search/vol to the
  // same file, with both parts of the name misused at once.
  EXPECT_FALSE(Get("..", "search/vol/abc"));
  EXPECT_FALSE(Get(nullptr, "abc"));
  EXPECT_FALSE(Get("vol", nullptr));
  // A name is a database once: a second search never takes it over.
  EXPECT_FALSE(Create("vol", "abc"));
  EXPECT_FALSE(Create("../x", "abc"));
  EXPECT_FALSE(FileSearch::DornSearchDBTaskMgr("tarn-no-such-user").getDBTask("vol", "abc"));
}

TEST_F(SearchDB, DeleteRemovesExactlyThePathsRecordsInItsShare) {
  auto db = Create("vol", "del");
  ASSERT_TRUE(db);
  const std::string dir = files_ / "dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  tarntest::WriteFile(files_ / "dirx", "x");
  tarntest::WriteFile(dir + "/inner", "x");
  // Three records: the folder, a sibling whose name only begins like it, and an entry inside it.
  // The two added below repeat the folder, once in another share and once in the same one, which
  // makes five.
  for (const std::string& path : {dir, files_ / "dirx", dir + "/inner"}) {
    ASSERT_EQ(db->addRec("share", path, StatusOf(path)), 0);
  }
  ASSERT_EQ(db->addRec("other", dir, StatusOf(dir)), 0);
  ASSERT_EQ(db->addRec("share", dir, StatusOf(dir)), 0) << "a path may be found twice";
  ASSERT_EQ(db->countRecs(), 5);

  // Text that would change a statement built from it is only data here.
  EXPECT_EQ(db->delRecs("share' OR '1'='1", dir), 0);
  EXPECT_EQ(db->delRecs("share", dir + "' OR '1'='1"), 0);
  // The count is checked as well as the return values, as a statement altered by the quotes could
  // have removed rows.
  EXPECT_EQ(db->countRecs(), 5);

  // Of the five records two match both share and path, so three stay: dirx, inner and the folder's
  // record in the other share.
  EXPECT_EQ(db->delRecs("share", dir + "/"), 2) << "both records of the folder, a trailing / ignored";
  EXPECT_TRUE(Records(db.get(), "share", dir).empty());
  EXPECT_EQ(Records(db.get(), "share", files_ / "dirx").size(), 1u) << "a name sharing the prefix stays";
  EXPECT_EQ(Records(db.get(), "share", dir + "/inner").size(), 1u) << "entries below the folder stay";
  EXPECT_EQ(Records(db.get(), "other", dir).size(), 1u) << "the same path in another share stays";
  // Deleting again is no error; the result is the number of records removed, now 0.
  EXPECT_EQ(db->delRecs("share", dir), 0);
}

TEST_F(SearchDB, UpdateRefreshesTheStatusAndKeepsStoredNamesForNull) {
  auto db = Create("vol", "upd");
  ASSERT_TRUE(db);
  const std::string file = files_ / "f";
  const std::string other = files_ / "g";
  tarntest::WriteFile(file, "12345", 0644);
  tarntest::WriteFile(other, "x", 0644);
  ASSERT_EQ(db->addRec("share", file, StatusOf(file)), 0);
  ASSERT_EQ(db->addRec("share", other, StatusOf(other)), 0);
  // A copy taken before any update, used below as the reference for the stored names.
  const TarnSearchRecord before = Records(db.get(), "share", file).at(0);
  EXPECT_EQ(before.name, "f");
  EXPECT_EQ(before.size, 5);
  // The mask drops the file type bits that the mode also carries and leaves the permission bits.
  EXPECT_EQ(before.mode & 07777, 0644u);
  EXPECT_FALSE(before.owner.empty());

  // Mode and size both change on disk, from 0644 to 0600 and from 5 bytes to 10, so a record left
  // as it was would fail on either.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  tarntest::WriteFile(file, "1234567890", 0600);
  TARNSTAT now = StatusOf(file);
  // The result is the number of records changed. Mode and size come from the status, the names
  // only from the two arguments.
  EXPECT_EQ(db->updatePermRecs("share", file, nullptr, nullptr, now), 1);
  TarnSearchRecord after = Records(db.get(), "share", file).at(0);
  EXPECT_EQ(after.mode & 07777, 0600u);
  EXPECT_EQ(after.size, 10);
  EXPECT_EQ(after.owner, before.owner) << "a null owner name keeps the stored one";
  EXPECT_EQ(after.group, before.group);

  EXPECT_EQ(db->updatePermRecs("share", file, "DOM\\someone", nullptr, now), 1);
  after = Records(db.get(), "share", file).at(0);
  EXPECT_EQ(after.owner, "DOM\\someone") << "a given name is stored as given";
  EXPECT_EQ(after.group, before.group);
  // The status still carries the file's real owner name, so an owner that stays "DOM\someone"
  // shows that null keeps the stored text and does not fall back to the status. The group text is
  // stored whole, quote and all.
  EXPECT_EQ(db->updatePermRecs("share", file, nullptr, "staff'); DROP TABLE records; --", now), 1);
  after = Records(db.get(), "share", file).at(0);
  EXPECT_EQ(after.owner, "DOM\\someone");
  EXPECT_EQ(after.group, "staff'); DROP TABLE records; --");

  // The second file lies in the same share, so an update that matched by share alone would show up
  // here.
  const TarnSearchRecord untouched = Records(db.get(), "share", other).at(0);
  EXPECT_EQ(untouched.mode & 07777, 0644u);
  EXPECT_EQ(untouched.owner, before.owner);
  // An update never inserts: an unknown path gives 0 and the count stays at the two records added
  // above.
  EXPECT_EQ(db->updatePermRecs("share", files_ / "none", "x", "y", now), 0) << "no record, nothing made";
  EXPECT_EQ(db->countRecs(), 2);
}

TEST_F(SearchDB, UpdateStoresANewOwnerAndGroupOfARealFile) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  auto db = Create("vol", "chown");
  ASSERT_TRUE(db);
  const std::string file = files_ / "f";
  tarntest::WriteFile(file, "x");
  ASSERT_EQ(db->addRec("share", file, StatusOf(file)), 0);
  // The record was added before this change, so it still holds the former ids until the update
  // below.
  ASSERT_EQ(chown(file.c_str(), alice.uid, alice.gid), 0);
  TARNSTAT now = StatusOf(file);
  EXPECT_STREQ(now.ownerName, tarntest::kAlice);
  // Null for the group concerns only the stored name; the numeric gid is still taken from the
  // status, as the check below shows.
  ASSERT_EQ(db->updatePermRecs("share", file, tarntest::kAlice, nullptr, now), 1);
  const TarnSearchRecord record = Records(db.get(), "share", file).at(0);
  EXPECT_EQ(record.uid, alice.uid);
  EXPECT_EQ(record.gid, alice.gid);
  EXPECT_EQ(record.owner, tarntest::kAlice);
}

TEST_F(SearchDB, ADatabaseObjectKeepsWorkingOnBothSidesOfAFork) {
  auto db = Create("vol", "fork");
  ASSERT_TRUE(db);
  const std::string file = files_ / "f";
  tarntest::WriteFile(file, "x");
  ASSERT_EQ(db->addRec("share", file, StatusOf(file)), 0);
  // The child uses the object it inherited; its connection was closed
  // before the fork and opens again in the child.
  const int child = tarntest::InChild([&] {
    TARNSTAT status = StatusOf(file);
    // The file holds one byte, so a size of 99 can only come from this update and not from a fresh
    // look at the file.
    status.size = 99;
    // A failed EXPECT in a child does not reach the parent's test result, so the outcome travels
    // back as the return value.
    return db->updatePermRecs("share", file, "from-child", nullptr, status) == 1 ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
  // Read through the parent's own object, which must both still work and see what the child wrote.
  const TarnSearchRecord record = Records(db.get(), "share", file).at(0);
  EXPECT_EQ(record.size, 99);
  EXPECT_EQ(record.owner, "from-child");
}

TEST_F(SearchDB, AUsersDatabasesAreReachedOnlyAsThatUser) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(bob, tarntest::kBob);
  ASSERT_EQ(TarnTaskStorePrepare(tarntest::kAlice), 0);
  ASSERT_EQ(TarnTaskStorePrepare(tarntest::kBob), 0);
  const Json::Value made = InUserProcess(tarntest::kAlice, [] {
    Json::Value out;
    std::unique_ptr<FileSearch::DornSearchDBTask> db(
        FileSearch::DornSearchDBTaskMgr(tarntest::kAlice).createDBTask("vol", "mine"));
    out["made"] = db != nullptr;
    if (db) out["file"] = db->file();
    return out;
  });
  // Fatal, because the "file" entry used next is set only when the database was made.
  ASSERT_TRUE(made["made"].asBool());
  struct stat st;
  ASSERT_EQ(stat(made["file"].asCString(), &st), 0);
  EXPECT_EQ(st.st_uid, alice.uid);
  // No bit for group or others may be set: 0600 & 077 is 0, while 0640 & 077 would leave 040.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Neither root nor bob reaches it through alice's name.
  EXPECT_FALSE(FileSearch::DornSearchDBTaskMgr(tarntest::kAlice).getDBTask("vol", "mine"));
  const Json::Value asBob = InUserProcess(tarntest::kBob, [] {
    Json::Value out;
    std::unique_ptr<FileSearch::DornSearchDBTask> db(
        FileSearch::DornSearchDBTaskMgr(tarntest::kAlice).getDBTask("vol", "mine"));
    out["found"] = db != nullptr;
    return out;
  });
  EXPECT_FALSE(asBob["found"].asBool());
  // The same lookup as alice succeeds, which shows that the two refusals above were not caused by
  // a missing database.
  const Json::Value asAlice = InUserProcess(tarntest::kAlice, [] {
    Json::Value out;
    std::unique_ptr<FileSearch::DornSearchDBTask> db(
        FileSearch::DornSearchDBTaskMgr(tarntest::kAlice).getDBTask("vol", "mine"));
    out["found"] = db != nullptr;
    return out;
  });
  EXPECT_TRUE(asAlice["found"].asBool());
}

class FileLStat : public ::testing::Test {
 protected:
  tarntest::TempDir dir_;
};

TEST_F(FileLStat, FilesLinksAndMissingPaths) {
  const std::string file = dir_ / "file";
  const std::string link = dir_ / "link";
  const std::string dangling = dir_ / "dangling";
  tarntest::WriteFile(file, "hello", 0640);
  // The link holds the absolute path as its text, so its own size is the length of that path and
  // not the 5 bytes of the file.
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "gone").c_str(), dangling.c_str()), 0);

  struct Case {
    std::string path;
    int flags;
    int result;
    mode_t type;
    // A size of -1 is not compared, since the size of a folder depends on the file system.
    long long size;
  };
  // The link appears twice: with 9 it is reported as a link, with TARN_FSTAT_NAMES alone as the
  // 5-byte file behind it. The dangling link likewise succeeds as itself and fails once it is
  // followed.
  const Case cases[] = {
      {file, 9, 0, S_IFREG, 5},
      {file, 0, 0, S_IFREG, 5},
      {link, 9, 0, S_IFLNK, static_cast<long long>(file.size())},
      {link, TARN_FSTAT_NAMES, 0, S_IFREG, 5},
      {dangling, 9, 0, S_IFLNK, static_cast<long long>((dir_ / "gone").size())},
      {dangling, TARN_FSTAT_NAMES, -1, 0, 0},
      {dir_ / "missing", 9, -1, 0, 0},
      {dir_.path(), 9, 0, S_IFDIR, -1},
  };
  for (const Case& c : cases) {
    TARNSTAT status;
    // Filled with a pattern first, so that a field the call leaves unwritten cannot pass for a
    // cleared one.
    memset(&status, 0xab, sizeof status);
    // Cleared so that ENOENT left by an earlier case cannot satisfy the check below.
    errno = 0;
    const int result = QLIBCFileLStat(c.path.c_str(), c.flags, &status);
    EXPECT_EQ(result < 0 ? -1 : 0, c.result) << c.path << " flags " << c.flags;
    if (c.result < 0) {
      EXPECT_EQ(errno, ENOENT) << c.path;
      EXPECT_EQ(QLIBCErrGet(), TARN_ERR_NOT_FOUND) << c.path;
      const TARNSTAT zero{};
      // The call clears the whole structure, padding too: its bytes are compared.
      // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
      EXPECT_EQ(memcmp(&status, &zero, sizeof status), 0) << "cleared even on failure: " << c.path;
      continue;
    }
    EXPECT_EQ(status.mode & S_IFMT, c.type) << c.path;
    if (c.size >= 0) {
      EXPECT_EQ(status.size, c.size) << c.path;
    }
    if ((c.flags & TARN_FSTAT_NAMES) != 0) {
      EXPECT_STRNE(status.ownerName, "") << c.path;
      EXPECT_STRNE(status.groupName, "") << c.path;
    } else {
      EXPECT_STREQ(status.ownerName, "") << "no names unless asked";
    }
  }
  TARNSTAT status;
  // A flag outside the accepted set is refused with EINVAL instead of being ignored. Null for the
  // path or the result gives a negative return too.
  const int badFlags = QLIBCFileLStat(file.c_str(), 0x2, &status);
  EXPECT_LT(badFlags, 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_LT(QLIBCFileLStat(nullptr, 9, &status), 0);
  EXPECT_LT(QLIBCFileLStat(file.c_str(), 9, nullptr), 0);
}

TEST_F(FileLStat, NamesOfRealAccountsAndNoneForUnknownIds) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  const std::string file = dir_ / "file";
  tarntest::WriteFile(file, "x");
  ASSERT_EQ(chown(file.c_str(), alice.uid, alice.gid), 0);
  TARNSTAT status;
  ASSERT_EQ(QLIBCFileLStat(file.c_str(), 9, &status), 0);
  EXPECT_EQ(status.uid, alice.uid);
  EXPECT_STREQ(status.ownerName, tarntest::kAlice);
  // The group name is looked up from the gid, as it need not equal the user's name.
  std::string group;
  ASSERT_TRUE(TarnGroupNameByGid(alice.gid, &group));
  EXPECT_EQ(status.groupName, group);

  // chown accepts a number that no account has, so the file gets an owner whose name cannot be
  // found. The status call must still succeed, with the ids filled in and both names empty.
  ASSERT_EQ(chown(file.c_str(), 3999999, 3999999), 0);
  ASSERT_EQ(QLIBCFileLStat(file.c_str(), 9, &status), 0) << "a missing name is not a failure";
  EXPECT_EQ(status.uid, 3999999u);
  EXPECT_STREQ(status.ownerName, "");
  EXPECT_STREQ(status.groupName, "");
}

}  // namespace
