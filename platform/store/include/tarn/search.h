// Search databases: the stored results of a file search, one SQLite file
// per search in the user's own task folder,
//   <state_dir>/tasks/<uid>/search/<volume>/<id>.db
// reached only under that user's identity, like the task store. A search
// task's "data" names its database with {"sdbvol": volume, "sdbid": id}.
// docs/search.md gives the schema.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/file_stat.h"

class SqliteConnection;

// One stored result.
struct TarnSearchRecord {
  std::string share;
  std::string path;  // real path, no trailing "/"
  std::string name;  // its last component
  bool isDir = false;
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string owner;  // the owner's name as last stored
  std::string group;
  long long size = 0;
  long long mtimeNs = 0;
  long long ctimeNs = 0;
};

// Whether name can become one component of a database's file name: not
// empty, at most 128 bytes, no "/", no NUL (a C string cannot carry one; a
// std::string can), not starting with "." (which also rules out "." and
// "..") and without "..".
bool TarnSearchDBNameIsPlain(const std::string& name);
bool TarnSearchDBNameIsPlain(const char* name);

namespace FileSearch {

class DornSearchDBTask {
 public:
  ~DornSearchDBTask();
  DornSearchDBTask(const DornSearchDBTask&) = delete;
  DornSearchDBTask& operator=(const DornSearchDBTask&) = delete;

  // Deletes the records of exactly this path in this share. The records of
  // entries below a folder stay: the caller cannot tell here whether they
  // changed with it. The number deleted, or -1 on failure (logged).
  int delRecs(std::string share, std::string path);

  // Refreshes the records of this path with status: type, mode, uid, gid,
  // size, times, inode, device and link count. A null name keeps the stored
  // owner or group name; a given one replaces it as given. The number of
  // records refreshed, or -1 on failure (logged).
  int updatePermRecs(std::string share, std::string path, const char* ownerName, const char* groupName,
                     TARNSTAT& status);

  // For the indexing tool and tests. Names in status become the record's
  // owner and group; -1 on failure, else 0.
  int addRec(const std::string& share, const std::string& path, const TARNSTAT& status);
  // Every record of the path, in insertion order; false on failure.
  bool getRecs(const std::string& share, const std::string& path, std::vector<TarnSearchRecord>* out);
  // The number of records, -1 on failure.
  long long countRecs();
  // Free-form facts about the search ("folder", "by", "match"); -1 on failure.
  int setInfo(const std::string& key, const std::string& value);
  std::string getInfo(const std::string& key);
  // Brackets many addRec calls in one transaction: 0 on success.
  int beginBatch();
  int commitBatch();

  const std::string& file() const { return file_; }

 private:
  friend class DornSearchDBTaskMgr;
  DornSearchDBTask(uid_t uid, const std::string& file);
  bool Open();

  std::string file_;
  std::unique_ptr<SqliteConnection> connection_;
};

class DornSearchDBTaskMgr {
 public:
  explicit DornSearchDBTaskMgr(const char* user);

  // A new object for the user's existing database volume/id, which the
  // caller deletes; null when a name is not plain, the user is unknown,
  // the process is not that user, or there is no such database.
  DornSearchDBTask* getDBTask(const char* volume, const char* id) const;

  // A new, empty database volume/id (its folders made as needed, mode
  // 0700); null, with the platform error set, when a name is not plain, the
  // database exists already or it cannot be made.
  DornSearchDBTask* createDBTask(const char* volume, const char* id) const;

  // Deletes the database volume/id; true when it is gone.
  bool removeDBTask(const char* volume, const char* id) const;

 private:
  bool Resolve(const char* volume, const char* id, std::string* file) const;
  std::string user_;
  uid_t uid_ = static_cast<uid_t>(-1);
  bool known_ = false;
};

}  // namespace FileSearch

// What a search matched its files by, for TarnSearchIndexFolder.
enum class TarnSearchBy { kAll, kOwner, kGroup, kName };

// Walks folder (a real path; links are not followed, the folder itself is
// not a result) and adds a record, under share, for every entry that the
// criterion matches: kOwner and kGroup compare the owner or group name
// with match, kName the entry's name with the shell pattern match, kAll
// takes everything. Entries that cannot be read are skipped. The number of
// records added, or -1 with errno when the folder cannot be walked.
long long TarnSearchIndexFolder(FileSearch::DornSearchDBTask* db, const std::string& share, const std::string& folder,
                                TarnSearchBy by, const std::string& match);
