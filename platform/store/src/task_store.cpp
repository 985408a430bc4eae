#include <sqlite3.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sqlite_connection.h"
#include "tarn/conf.h"
#include "tarn/error.h"
#include "tarn/json_text.h"
#include "tarn/log.h"
#include "tarn/task.h"
#include "tarn/task_child.h"
#include "tarn/users.h"
#include "tarn/webapi.h"
#include "task_folder.h"

namespace {

const char kDatabaseName[] = "tasks.db";

// "finished" is 0 while a task runs, then the time it finished (1: finished
// at a time not recorded, by an older version; the sweep puts its creation
// time in its place).
// "removed" holds the ids removed, so that the process of a task whose
// record was lost can tell a removal from a loss.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS tasks("
    "  id TEXT PRIMARY KEY,"
    "  finished INTEGER NOT NULL DEFAULT 0,"
    "  created INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS properties("
    "  task TEXT NOT NULL,"
    "  key TEXT NOT NULL,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY(task, key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS removed("
    "  id TEXT PRIMARY KEY,"
    "  at INTEGER NOT NULL) WITHOUT ROWID;"
    // Only finished tasks: a new task costs no page of it.
    "CREATE INDEX IF NOT EXISTS finished_tasks ON tasks(finished, created) WHERE finished != 0;"
    "CREATE INDEX IF NOT EXISTS removed_by_time ON removed(at);";

enum Statement {
  kInsertTask,
  kSetProperty,
  kGetProperty,
  kGetFinished,
  kSetFinished,
  kDeleteProperties,
  kDeleteTask,
  kMarkRemoved,
  kIsRemoved,
  kSweepUndated,
  kSweepMark,
  kSweepProperties,
  kSweepTasks,
  kSweepRemoved,
  kStaleRunning,
  kStatementCount,
};

// A finished task of a background child (one with "child": a search's task
// has none and is kept for the changes that name it) that finished at ?1 or
// before.
#define TARN_OUTCOME_DUE                                                                                    \
  "finished != 0 AND finished BETWEEN 2 AND ?1 AND EXISTS (SELECT 1 FROM properties WHERE task = tasks.id " \
  "AND key = 'child')"

// A property is written only while its task exists, in one statement, so a
// write racing with remove() either lands before the removal (and goes with
// it) or finds the record gone.
const char* const kStatementText[kStatementCount] = {
    "INSERT INTO tasks(id, finished, created) VALUES(?1, 0, ?2)",
    // One statement, split at the column limit.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "INSERT OR REPLACE INTO properties(task, key, value) SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM tasks WHERE id "
    "= ?1)",
    "SELECT value FROM properties WHERE task = ?1 AND key = ?2",
    "SELECT finished FROM tasks WHERE id = ?1",
    "UPDATE tasks SET finished = ?2 WHERE id = ?1",
    "DELETE FROM properties WHERE task = ?1",
    "DELETE FROM tasks WHERE id = ?1",
    "INSERT OR REPLACE INTO removed(id, at) VALUES(?1, ?2)",
    "SELECT 1 FROM removed WHERE id = ?1",
    "UPDATE tasks SET finished = created WHERE finished != 0 AND finished = 1",
    // Marked first (-1, inside the sweep's transaction only), since what
    // makes a task due is among the properties removed.
    "UPDATE tasks SET finished = -1 WHERE " TARN_OUTCOME_DUE,
    "DELETE FROM properties WHERE task IN (SELECT id FROM tasks WHERE finished != 0 AND finished = -1)",
    "DELETE FROM tasks WHERE finished != 0 AND finished = -1",
    "DELETE FROM removed WHERE at <= ?1",
    "SELECT id FROM tasks WHERE finished = 0 AND created <= ?1 LIMIT 64",
};

using Store = SqliteConnection;

std::map<uid_t, std::unique_ptr<Store>>& Stores() {
  static std::map<uid_t, std::unique_ptr<Store>> stores;
  return stores;
}

// One connection per user and process, opened on first use (sqlite_connection.h
// says how it lives across fork()).
Store* StoreFor(uid_t uid) {
  std::unique_ptr<Store>& store = Stores()[uid];
  if (!store) {
    SqliteConnectionSetup setup =
        StoreSetup(TarnTaskStoreFolder(uid) + "/" + kDatabaseName, uid, "task store", kSchema, kStatementText);
    setup.create = true;
    // The records are only a user's running tasks: a damaged store is worth
    // less than being able to start the next one.
    setup.replaceDamaged = true;
    store.reset(new Store(setup));
  }
  // Every task operation starts here, with none of the store's statements
  // in use: the one place where a store found damaged is replaced.
  store->ReplaceIfDamaged();
  return store->Handle() != nullptr ? store.get() : nullptr;
}

using Bound = BoundStatement;

bool MakeId(std::string* out) {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  out->clear();
  for (unsigned char b : bytes) {
    out->push_back(digits[b >> 4]);
    out->push_back(digits[b & 0xf]);
  }
  return true;
}

bool IsTaskId(const char* id) {
  if (id == nullptr || strlen(id) != 32) return false;
  for (const char* p = id; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

// Values are the user's own to write; a malformed or too deeply nested one
// reads as null.
Json::Value Decode(const char* text, int size) {
  if (text == nullptr || size < 0) return Json::Value();
  return TARN::WebAPIUtil::ParseJson(std::string(text, static_cast<size_t>(size)));
}

bool ResolveOwner(const char* owner, uid_t* uid) {
  TarnAccount account;
  if (owner == nullptr || !TarnAccountByName(owner, &account)) {
    TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
    return false;
  }
  *uid = account.uid;
  return true;
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Polls until ready() answers true, the record is gone, or the limit passes.
// The first polls come quickly: the writer is usually a moment away.
template <class Ready>
int WaitUntil(VRK::Task* task, int limitSeconds, Ready ready) {
  if (task == nullptr) return 0;
  const double deadline = Now() + (limitSeconds > 0 ? limitSeconds : 0);
  long pauseUs = 1000;
  for (;;) {
    if (ready()) return 1;
    if (!task->exists() || Now() >= deadline) return 0;
    usleep(static_cast<useconds_t>(pauseUs));
    if (pauseUs < 50000) pauseUs *= 2;
  }
}

// Seconds a finished task's outcome waits for the "status" that reports it.
const long long kOutcomeSecondsDefault = 3600;

long long OutcomeSeconds() {
  const char* text = TarnConf().Info("task_outcome_seconds", nullptr);
  if (text == nullptr || *text == '\0') return kOutcomeSecondsDefault;
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  return (end != text && *end == '\0' && errno == 0 && value >= 0) ? value : kOutcomeSecondsDefault;
}

// Runs one statement that takes a time as its first parameter.
bool RunAt(Store* store, Statement which, sqlite3_int64 at) {
  Bound statement(store, which);
  statement.Int(1, at);
  return statement.Step("sweep") == SQLITE_DONE;
}

}  // namespace

namespace VRK {

Task::Task(const char* owner, const char* id) : owner_(owner != nullptr ? owner : "") {
  ownerKnown_ = ResolveOwner(owner, &uid_);
  if (id != nullptr) {
    id_ = id;
    return;
  }
  if (!MakeId(&id_)) {
    TARN_ERROR_SET(TARN_ERR_SYSTEM);
    TarnLog(LOG_ERR, "task store: no random id: %m");
    id_.clear();
    return;
  }
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return;
  {
    Bound insert(store, kInsertTask);
    insert.Text(1, id_).Int(2, static_cast<sqlite3_int64>(time(nullptr)));
    if (insert.Step("write") != SQLITE_DONE) {
      TARN_ERROR_SET(TARN_ERR_SYSTEM);
      return;
    }
  }
  SweepOutcomes(store);
}

// Each new task takes away what nobody asked for in time: outcomes older
// than task_outcome_seconds, the records of children that ended without a
// result as long ago, and the marks of removals as old. A running task, or
// one without a child (a search's), stays.
void Task::SweepOutcomes(SqliteConnection* store) const {
  const sqlite3_int64 before = static_cast<sqlite3_int64>(time(nullptr)) - OutcomeSeconds();
  std::vector<std::string> stale;
  {
    Bound running(store, kStaleRunning);
    running.Int(1, before);
    while (running.Step("sweep") == SQLITE_ROW) stale.push_back(running.ColumnText(0));
  }
  for (const std::string& id : stale) {
    Task task(owner_.c_str(), id.c_str());
    if (id != id_ && TarnTaskChildStateOf(&task) == TarnTaskChildState::kEnded) task.remove();
  }
  if (!store->Execute("BEGIN IMMEDIATE")) return;
  if (RunAt(store, kSweepUndated, before) && RunAt(store, kSweepMark, before) &&
      RunAt(store, kSweepProperties, before) && RunAt(store, kSweepTasks, before) &&
      RunAt(store, kSweepRemoved, before) && store->Execute("COMMIT")) {
    return;
  }
  if (!sqlite3_get_autocommit(store->Handle())) store->Execute("ROLLBACK");
}

Task::~Task() {
  if (!inUpdate_) return;
  Store* store = UpdateStore();
  if (store == nullptr) return;
  if (!sqlite3_get_autocommit(store->Handle())) store->Execute("ROLLBACK");
  store->Execute("PRAGMA synchronous=NORMAL");
}

int Task::beginUpdate() {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr || inUpdate_) return 0;
  // Updates carry what must survive a crash of the machine (the final
  // result and the finished state), so their commit waits for the disk;
  // SQLite takes the setting at the start of the transaction.
  if (!store->Execute("PRAGMA synchronous=FULL")) return 0;
  if (!store->Execute("BEGIN IMMEDIATE")) {
    store->Execute("PRAGMA synchronous=NORMAL");
    return 0;
  }
  inUpdate_ = true;
  updateFailed_ = false;
  updateGeneration_ = store->generation();
  return 1;
}

// The connection of an open update, or null when the update was lost (the
// connection was closed for a fork in between).
Store* Task::UpdateStore() {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return nullptr;
  if (inUpdate_ && store->generation() != updateGeneration_) return nullptr;
  return store;
}

int Task::endUpdate() {
  if (!inUpdate_) return 0;
  inUpdate_ = false;
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr || store->generation() != updateGeneration_) return 0;
  int done = 0;
  if (updateFailed_ || sqlite3_get_autocommit(store->Handle())) {
    // All or nothing: a group with a failed write is not stored in part.
    if (!sqlite3_get_autocommit(store->Handle())) store->Execute("ROLLBACK");
  } else if (store->Execute("COMMIT")) {
    done = 1;
  } else if (!sqlite3_get_autocommit(store->Handle())) {
    store->Execute("ROLLBACK");
  }
  store->Execute("PRAGMA synchronous=NORMAL");  // progress writes stay unsynced
  return done;
}

int Task::setProperty(const char* key, const Json::Value& value) {
  Store* store = UpdateStore();
  bool stored = false;
  if (store != nullptr && key != nullptr) {
    Bound write(store, kSetProperty);
    write.Text(1, id_).Text(2, key).Text(3, TarnJsonCompact(value));
    stored = write.Step("write") == SQLITE_DONE && write.Changes() > 0;
  }
  if (!stored && inUpdate_) updateFailed_ = true;
  return stored ? 1 : 0;
}

Json::Value Task::getProperty(const char* key) const {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr || key == nullptr) return Json::Value();
  Bound read(store, kGetProperty);
  read.Text(1, id_).Text(2, key);
  if (read.Step("read") != SQLITE_ROW) return Json::Value();
  return Decode(reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 0)), sqlite3_column_bytes(read.get(), 0));
}

bool Task::isFinished() const {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return false;
  Bound read(store, kGetFinished);
  read.Text(1, id_);
  return read.Step("read") == SQLITE_ROW && sqlite3_column_int(read.get(), 0) != 0;
}

bool Task::exists() const {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return false;
  Bound read(store, kGetFinished);
  read.Text(1, id_);
  return read.Step("read") == SQLITE_ROW;
}

bool Task::storeFull() const {
  const auto& stores = Stores();
  const auto found = ownerKnown_ ? stores.find(uid_) : stores.end();
  return found != stores.end() && found->second->NoSpace();
}

int Task::finish(bool /*flag*/) {
  const bool ownUpdate = !inUpdate_;
  if (ownUpdate && beginUpdate() == 0) return 0;
  Store* store = UpdateStore();
  if (store != nullptr && !updateFailed_) {
    Bound mark(store, kSetFinished);
    mark.Text(1, id_).Int(2, static_cast<sqlite3_int64>(time(nullptr)));
    if (mark.Step("write") != SQLITE_DONE || mark.Changes() == 0) updateFailed_ = true;
  } else {
    updateFailed_ = true;
  }
  return endUpdate();
}

bool Task::remove() {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return false;
  const bool ownUpdate = !inUpdate_;
  if (ownUpdate && !store->Execute("BEGIN IMMEDIATE")) return false;
  bool ok = true;
  {
    Bound properties(store, kDeleteProperties);
    properties.Text(1, id_);
    ok = properties.Step("write") == SQLITE_DONE;
  }
  if (ok) {
    Bound task(store, kDeleteTask);
    task.Text(1, id_);
    ok = task.Step("write") == SQLITE_DONE;
  }
  if (ok) {
    Bound mark(store, kMarkRemoved);
    mark.Text(1, id_).Int(2, static_cast<sqlite3_int64>(time(nullptr)));
    ok = mark.Step("write") == SQLITE_DONE;
  }
  if (!ownUpdate) {
    if (!ok) updateFailed_ = true;
    return ok;
  }
  if (ok && store->Execute("COMMIT")) return true;
  if (!sqlite3_get_autocommit(store->Handle())) store->Execute("ROLLBACK");
  return false;
}

int Task::recordAgain(const Json::Value& properties) {
  if (!ownerKnown_ || inUpdate_ || !properties.isObject()) return -1;
  // A connection keeps what it opened: a store replaced, a log deleted or a
  // folder made anew is seen only by opening the store again.
  std::unique_ptr<Store>& held = Stores()[uid_];
  if (held) held->Close();
  Store* store = StoreFor(uid_);
  if (store == nullptr || !store->Execute("BEGIN IMMEDIATE")) return -1;
  bool ok = true;
  const auto holds = [&](Statement which) {
    Bound read(store, which);
    read.Text(1, id_);
    const int rc = read.Step("read");
    ok = ok && (rc == SQLITE_ROW || rc == SQLITE_DONE);
    return rc == SQLITE_ROW;
  };
  // Removed on purpose, or there after all: nothing to do.
  int outcome = holds(kIsRemoved) || (ok && holds(kGetFinished)) ? 0 : -1;
  if (ok && outcome != 0) {
    Bound insert(store, kInsertTask);
    insert.Text(1, id_).Int(2, static_cast<sqlite3_int64>(time(nullptr)));
    ok = insert.Step("write") == SQLITE_DONE;
    for (const std::string& key : properties.getMemberNames()) {
      if (!ok) break;
      Bound write(store, kSetProperty);
      write.Text(1, id_).Text(2, key).Text(3, TarnJsonCompact(properties[key]));
      ok = write.Step("write") == SQLITE_DONE;
    }
    outcome = 1;
  }
  if (ok && store->Execute("COMMIT")) {
    if (outcome == 1)
      TarnLog(LOG_ERR, "task store: task %s was missing from %s/%s; recorded again", id_.c_str(),
              TarnTaskStoreFolder(uid_).c_str(), kDatabaseName);
    return outcome;
  }
  if (!sqlite3_get_autocommit(store->Handle())) store->Execute("ROLLBACK");
  return -1;
}

TaskMgr::TaskMgr(const char* user) : user_(user != nullptr ? user : "") {}

Task* TaskMgr::getTask(const char* id) const {
  if (!IsTaskId(id)) return nullptr;
  std::unique_ptr<Task> task(new Task(user_.c_str(), id));
  if (!task->exists()) return nullptr;
  return task.release();
}

}  // namespace VRK

int TarnTaskWaitForData(VRK::Task* task, const char* key, int limitSeconds) {
  return WaitUntil(task, limitSeconds, [&] { return !task->getProperty(key).isNull(); });
}

int TarnTaskWaitForDataKey(VRK::Task* task, const char* key, const char* member, int limitSeconds) {
  return WaitUntil(task, limitSeconds, [&] {
    const Json::Value value = task->getProperty(key);
    return value.isObject() && member != nullptr && value.isMember(member);
  });
}
