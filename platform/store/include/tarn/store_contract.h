// What the modules call of the store wing under the names their contract
// fixes: the background task and its manager, the search database and its
// manager, the transfer log's call and its actions. These names are kept as
// they are, whatever the project's own style (Tarn and upper camel case, in
// the wing's other headers: tarn/task.h, tarn/search.h, tarn/xferlog.h,
// tarn/journal.h); a name of another form is declared here and nowhere else.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/os_contract.h"

class SqliteConnection;
struct TarnSearchRecord;

// ---- The background task store (tarn/task.h)

namespace VRK {

class Task {
 public:
  // A null id makes a new record owned by owner under a new 128-bit random
  // id, and removes the outcomes no "status" asked for within
  // task_outcome_seconds. A non-null id names an existing record of owner, for TaskMgr; the
  // object then works on that record whether or not it still exists.
  // Freeing the object leaves the record in the store; an update still open
  // then is discarded.
  Task(const char* owner, const char* id);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const char* getTaskId() const { return id_.c_str(); }

  // Brackets a group of writes: other processes see all of them or none,
  // and the commit reaches the disk before endUpdate() returns (single
  // writes outside a bracket are atomic but not synced). A write inside the
  // bracket that fails makes endUpdate() discard the whole group and return 0.
  int beginUpdate();
  int endUpdate();

  // Nonzero when stored; 0 when the record is gone or the store failed.
  int setProperty(const char* key, const Json::Value& value);
  // Null when never stored, or when the record is gone.
  Json::Value getProperty(const char* key) const;

  bool isFinished() const;
  // Marks the record finished and ends an open update, durably (the final
  // result survives a crash of the machine); the flag is accepted and not
  // kept. Nonzero on success.
  int finish(bool flag);
  // Deletes the record for every process; nothing brings it back, not even
  // recordAgain().
  bool remove();

  // Whether the record is in the store now.
  bool exists() const;

  // Whether the last failure of this user's store in this process was a
  // full file system (or quota): the store could not grow.
  bool storeFull() const;

  // For the process that carries the task out: opens the store afresh and,
  // when the record is gone from it without remove() (the store replaced
  // after damage, its log deleted, the folder removed and made again),
  // records the task again with properties (an object: key to value), in one
  // update, with one log line. 1 when recorded again; 0 when the record is
  // there or was removed; -1 when the store failed or an update is open.
  int recordAgain(const Json::Value& properties);

 private:
  SqliteConnection* UpdateStore();
  void SweepOutcomes(SqliteConnection* store) const;

  std::string owner_;
  uid_t uid_ = static_cast<uid_t>(-1);
  bool ownerKnown_ = false;
  std::string id_;
  bool inUpdate_ = false;
  bool updateFailed_ = false;
  unsigned long updateGeneration_ = 0;
};

class TaskMgr {
 public:
  explicit TaskMgr(const char* user);
  // A new object for that user's task with that id, which the caller frees;
  // null when the user has no such task.
  Task* getTask(const char* id) const;

 private:
  std::string user_;
};

}  // namespace VRK

// ---- Search databases (tarn/search.h)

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

// ---- The transfer log (tarn/xferlog.h)

// What was done to the file. Numbers are stable: they are written to the log.
enum DORN_ACTIONS {
  DORN_ACTION_UPLOAD = 1,
  DORN_ACTION_DOWNLOAD = 2,
  DORN_ACTION_DELETE = 3,
  DORN_ACTION_RENAME = 4,
  DORN_ACTION_COPY = 5,
  DORN_ACTION_MOVE = 6,
  DORN_ACTION_PROPERTIES = 7,            // owner, group or mode changed
  DORN_ACTION_PROPERTIES_RECURSIVE = 8,  // the same, for a folder and everything in it
  DORN_ACTION_MKDIR = 9,
};

// Sends one record to the receiver: user (as the caller names it), path,
// size in bytes, action and whether the path is a folder. It never blocks
// for long (a two-second send limit) and is never lost: when no receiver
// takes it, the record goes to the system log at LOG_NOTICE, prefixed
// "tarn-xferlog: no receiver". 0 when the receiver took it, -1 when it went
// to the system log instead. It sends on the process's connection
// (TarnXferLogConnect), made here when there is none yet.
int DornLibDoLog(std::string user, std::string path, long long size, DORN_ACTIONS action, bool isFolder);
