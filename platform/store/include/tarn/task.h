// The background task store: records owned by one user, named by a random
// id, holding named JSON properties and a finished state, shared by every
// process of that user.
//
// Each user's tasks live in one SQLite database in WAL mode inside a folder
// of their own under the state folder (<state_dir>/tasks/<uid>/, owned by
// that user, mode 0700). A process reaches only the tasks of its own
// effective user: the request path creates the folder as root, the handler
// uses it after the identity switch. Every write is one SQLite transaction,
// so a reader sees a property's old or new value, never a torn one.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <string>

class SqliteConnection;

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

// Wait limits are in seconds. Both return early, with 0, when the record
// is removed while they wait.
// Nonzero once the record holds a value under key.
int WaitForTaskDataReady(VRK::Task* task, const char* key, int limitSeconds);
// Nonzero once the value under key is an object with member.
int WaitForTaskDataKeyReady(VRK::Task* task, const char* key, const char* member, int limitSeconds);

// Makes sure user's task folder exists, owned by user and mode 0700, and
// refuses one that is a link, not a folder, owned by someone else or open to
// others (one log line says why). The folder records the name of the account
// it is for (<uid>.account beside it); a folder whose recorded account no
// longer holds the uid is set aside (renamed to <uid>.set-aside-<UTC time>,
// root's when run as root, one log line) and a new one made. A folder
// without a record is recorded for user. Run by the request path before the
// identity switch: as root it may create the folder for anyone, otherwise
// only for the process's own user. 0 on success, -1 on failure with the
// reason in QLIBCErrGet(); an unknown user fails without a log line.
int TarnTaskStorePrepare(const char* user);

// The folder that holds user's tasks (it may not exist yet).
std::string TarnTaskStoreFolder(uid_t uid);
