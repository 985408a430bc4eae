#include <pthread.h>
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

#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/task.h"
#include "tarn/users.h"
#include "tarn/webapi.h"
#include "task_folder.h"

namespace {

const char kDatabaseName[] = "tasks.db";
const int kBusyWaitMs = 10000;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS tasks("
    "  id TEXT PRIMARY KEY,"
    "  finished INTEGER NOT NULL DEFAULT 0,"
    "  created INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS properties("
    "  task TEXT NOT NULL,"
    "  key TEXT NOT NULL,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY(task, key)) WITHOUT ROWID;";

enum Statement {
  kInsertTask,
  kSetProperty,
  kGetProperty,
  kGetFinished,
  kSetFinished,
  kDeleteProperties,
  kDeleteTask,
  kStatementCount,
};

// A property is written only while its task exists, in one statement, so a
// write racing with remove() either lands before the removal (and goes with
// it) or finds the record gone.
const char* const kStatementText[kStatementCount] = {
    "INSERT INTO tasks(id, finished, created) VALUES(?1, 0, ?2)",
    "INSERT OR REPLACE INTO properties(task, key, value) SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM tasks WHERE id "
    "= ?1)",
    "SELECT value FROM properties WHERE task = ?1 AND key = ?2",
    "SELECT finished FROM tasks WHERE id = ?1",
    "UPDATE tasks SET finished = 1 WHERE id = ?1",
    "DELETE FROM properties WHERE task = ?1",
    "DELETE FROM tasks WHERE id = ?1",
};

}  // namespace

// One connection per user and process. It is never carried across fork():
// SQLite keeps process-wide lock and shared-memory state per open file, and a
// child that inherited it (with descriptors that QLIBCProcForkEx has closed)
// could believe it holds locks it does not. So every connection is closed
// just before any fork and opened again on first use, in either process.
struct TarnTaskConnection {
  ~TarnTaskConnection();
  sqlite3* db = nullptr;
  pid_t pid = 0;
  unsigned long generation = 0;
  sqlite3_stmt* statements[kStatementCount] = {};
};

namespace {

using Store = TarnTaskConnection;

std::map<uid_t, std::unique_ptr<Store>>& Stores() {
  static std::map<uid_t, std::unique_ptr<Store>> stores;
  return stores;
}

unsigned long g_generation = 0;

void Close(Store* store) {
  for (sqlite3_stmt*& statement : store->statements) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  sqlite3_close_v2(store->db);
  store->db = nullptr;
}

}  // namespace

// At exit, with the rest of the process's statics. An inherited connection
// never gets here: it is released, not destroyed.
TarnTaskConnection::~TarnTaskConnection() {
  if (db != nullptr && pid == getpid()) Close(this);
}

namespace {

void CloseAllBeforeFork() {
  for (auto& entry : Stores()) {
    if (entry.second->pid == getpid()) Close(entry.second.get());
  }
  Stores().clear();
}

void LogSqlite(sqlite3* db, const char* what) {
  TarnLog(LOG_ERR, "task store: %s: %s", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

bool Execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  TarnLog(LOG_ERR, "task store: %s: %s", sql, message != nullptr ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}

std::unique_ptr<Store> Open(uid_t uid) {
  if (geteuid() != uid) {
    // Tasks are reached under their owner's identity only, so the operating
    // system's permissions keep users out of each other's records.
    QLIBC_ERR_SET(TARN_ERR_ACCESS);
    TarnLog(LOG_ERR, "task store: the tasks of uid %u are not reachable from uid %u", static_cast<unsigned>(uid),
            static_cast<unsigned>(geteuid()));
    return nullptr;
  }
  const std::string folder = TarnTaskStoreFolder(uid);
  if (!TarnTaskFolderVerify(folder, uid)) return nullptr;

  std::unique_ptr<Store> store(new Store);
  const std::string path = folder + "/" + kDatabaseName;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &store->db, flags, nullptr) != SQLITE_OK) {
    QLIBC_ERR_SET(TARN_ERR_SYSTEM);
    LogSqlite(store->db, path.c_str());
    sqlite3_close_v2(store->db);
    return nullptr;
  }
  sqlite3_busy_timeout(store->db, kBusyWaitMs);
  // Closing happens before every fork; a checkpoint there would make every
  // "set" pay for one. SQLite checkpoints on its own as the log grows.
  sqlite3_db_config(store->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // WAL with synchronous=NORMAL: a commit is atomic and costs no fsync, so
  // progress writes stay cheap; updates ask for a synced commit.
  if (!Execute(store->db, "PRAGMA journal_mode=WAL") || !Execute(store->db, "PRAGMA synchronous=NORMAL") ||
      !Execute(store->db, kSchema)) {
    QLIBC_ERR_SET(TARN_ERR_SYSTEM);
    Close(store.get());
    return nullptr;
  }
  store->pid = getpid();
  store->generation = ++g_generation;
  return store;
}

Store* StoreFor(uid_t uid) {
  static bool hooked = false;
  if (!hooked) {
    pthread_atfork(CloseAllBeforeFork, nullptr, nullptr);
    hooked = true;
  }
  auto& stores = Stores();
  auto found = stores.find(uid);
  if (found != stores.end()) {
    if (found->second->pid == getpid()) return found->second.get();
    // Only reachable through a fork that bypassed the hook: leave the
    // inherited handle alone, never close or use it.
    found->second.release();
    stores.erase(found);
  }
  std::unique_ptr<Store> store = Open(uid);
  if (!store) return nullptr;
  Store* raw = store.get();
  stores[uid] = std::move(store);
  return raw;
}

// A prepared statement, reset and cleared on the way out.
class Bound {
 public:
  Bound(Store* store, Statement which) : store_(store) {
    sqlite3_stmt*& cached = store->statements[which];
    if (cached == nullptr && sqlite3_prepare_v3(store->db, kStatementText[which], -1, SQLITE_PREPARE_PERSISTENT,
                                                &cached, nullptr) != SQLITE_OK) {
      LogSqlite(store->db, kStatementText[which]);
      cached = nullptr;
    }
    statement_ = cached;
  }
  ~Bound() {
    if (statement_ != nullptr) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  bool ok() const { return statement_ != nullptr; }
  Bound& Text(int index, const std::string& text) {
    if (statement_ != nullptr)
      sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Bound& Int(int index, sqlite3_int64 value) {
    if (statement_ != nullptr) sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code (logged).
  int Step() {
    if (statement_ == nullptr) return SQLITE_ERROR;
    const int rc = sqlite3_step(statement_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) LogSqlite(store_->db, "write");
    return rc;
  }
  int Changes() const { return sqlite3_changes(store_->db); }
  sqlite3_stmt* get() const { return statement_; }

 private:
  Store* store_;
  sqlite3_stmt* statement_ = nullptr;
};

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

std::string Encode(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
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
    QLIBC_ERR_SET(TARN_ERR_NOT_FOUND);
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

}  // namespace

namespace VRK {

Task::Task(const char* owner, const char* id) : owner_(owner != nullptr ? owner : "") {
  ownerKnown_ = ResolveOwner(owner, &uid_);
  if (id != nullptr) {
    id_ = id;
    return;
  }
  if (!MakeId(&id_)) {
    QLIBC_ERR_SET(TARN_ERR_SYSTEM);
    TarnLog(LOG_ERR, "task store: no random id: %m");
    id_.clear();
    return;
  }
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return;
  Bound insert(store, kInsertTask);
  insert.Text(1, id_).Int(2, static_cast<sqlite3_int64>(time(nullptr)));
  if (insert.Step() != SQLITE_DONE) QLIBC_ERR_SET(TARN_ERR_SYSTEM);
}

Task::~Task() {
  if (!inUpdate_) return;
  Store* store = UpdateStore();
  if (store == nullptr) return;
  if (!sqlite3_get_autocommit(store->db)) Execute(store->db, "ROLLBACK");
  Execute(store->db, "PRAGMA synchronous=NORMAL");
}

int Task::beginUpdate() {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr || inUpdate_) return 0;
  // Updates carry what must survive a crash of the machine (the final
  // result and the finished state), so their commit waits for the disk;
  // SQLite takes the setting at the start of the transaction.
  if (!Execute(store->db, "PRAGMA synchronous=FULL")) return 0;
  if (!Execute(store->db, "BEGIN IMMEDIATE")) {
    Execute(store->db, "PRAGMA synchronous=NORMAL");
    return 0;
  }
  inUpdate_ = true;
  updateFailed_ = false;
  updateGeneration_ = store->generation;
  return 1;
}

// The connection of an open update, or null when the update was lost (the
// connection was closed for a fork in between).
Store* Task::UpdateStore() {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return nullptr;
  if (inUpdate_ && store->generation != updateGeneration_) return nullptr;
  return store;
}

int Task::endUpdate() {
  if (!inUpdate_) return 0;
  inUpdate_ = false;
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr || store->generation != updateGeneration_) return 0;
  int done = 0;
  if (updateFailed_ || sqlite3_get_autocommit(store->db)) {
    // All or nothing: a group with a failed write is not stored in part.
    if (!sqlite3_get_autocommit(store->db)) Execute(store->db, "ROLLBACK");
  } else if (Execute(store->db, "COMMIT")) {
    done = 1;
  } else if (!sqlite3_get_autocommit(store->db)) {
    Execute(store->db, "ROLLBACK");
  }
  Execute(store->db, "PRAGMA synchronous=NORMAL");  // progress writes stay unsynced
  return done;
}

int Task::setProperty(const char* key, const Json::Value& value) {
  Store* store = UpdateStore();
  bool stored = false;
  if (store != nullptr && key != nullptr) {
    Bound write(store, kSetProperty);
    write.Text(1, id_).Text(2, key).Text(3, Encode(value));
    stored = write.Step() == SQLITE_DONE && write.Changes() > 0;
  }
  if (!stored && inUpdate_) updateFailed_ = true;
  return stored ? 1 : 0;
}

Json::Value Task::getProperty(const char* key) const {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr || key == nullptr) return Json::Value();
  Bound read(store, kGetProperty);
  read.Text(1, id_).Text(2, key);
  if (read.Step() != SQLITE_ROW) return Json::Value();
  return Decode(reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 0)), sqlite3_column_bytes(read.get(), 0));
}

bool Task::isFinished() const {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return false;
  Bound read(store, kGetFinished);
  read.Text(1, id_);
  return read.Step() == SQLITE_ROW && sqlite3_column_int(read.get(), 0) != 0;
}

bool Task::exists() const {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return false;
  Bound read(store, kGetFinished);
  read.Text(1, id_);
  return read.Step() == SQLITE_ROW;
}

int Task::finish(bool /*flag*/) {
  const bool ownUpdate = !inUpdate_;
  if (ownUpdate && beginUpdate() == 0) return 0;
  Store* store = UpdateStore();
  if (store != nullptr && !updateFailed_) {
    Bound mark(store, kSetFinished);
    mark.Text(1, id_);
    if (mark.Step() != SQLITE_DONE || mark.Changes() == 0) updateFailed_ = true;
  } else {
    updateFailed_ = true;
  }
  return endUpdate();
}

bool Task::remove() {
  Store* store = ownerKnown_ ? StoreFor(uid_) : nullptr;
  if (store == nullptr) return false;
  const bool ownUpdate = !inUpdate_;
  if (ownUpdate && !Execute(store->db, "BEGIN IMMEDIATE")) return false;
  bool ok = true;
  {
    Bound properties(store, kDeleteProperties);
    properties.Text(1, id_);
    ok = properties.Step() == SQLITE_DONE;
  }
  if (ok) {
    Bound task(store, kDeleteTask);
    task.Text(1, id_);
    ok = task.Step() == SQLITE_DONE;
  }
  if (!ownUpdate) {
    if (!ok) updateFailed_ = true;
    return ok;
  }
  if (ok && Execute(store->db, "COMMIT")) return true;
  if (!sqlite3_get_autocommit(store->db)) Execute(store->db, "ROLLBACK");
  return false;
}

TaskMgr::TaskMgr(const char* user) : user_(user != nullptr ? user : "") {}

Task* TaskMgr::getTask(const char* id) const {
  if (!IsTaskId(id)) return nullptr;
  std::unique_ptr<Task> task(new Task(user_.c_str(), id));
  if (!task->exists()) return nullptr;
  return task.release();
}

}  // namespace VRK

int WaitForTaskDataReady(VRK::Task* task, const char* key, int limitSeconds) {
  return WaitUntil(task, limitSeconds, [&] { return !task->getProperty(key).isNull(); });
}

int WaitForTaskDataKeyReady(VRK::Task* task, const char* key, const char* member, int limitSeconds) {
  return WaitUntil(task, limitSeconds, [&] {
    const Json::Value value = task->getProperty(key);
    return value.isObject() && member != nullptr && value.isMember(member);
  });
}
