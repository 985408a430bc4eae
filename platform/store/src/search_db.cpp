#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/search.h"
#include "tarn/task.h"
#include "tarn/users.h"
#include "task_folder.h"

namespace {

const size_t kMaxNameBytes = 128;
const int kBusyWaitMs = 10000;
const char kSearchFolder[] = "search";

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS info("
    "  key TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS records("
    "  id INTEGER PRIMARY KEY,"
    "  share TEXT NOT NULL,"
    "  path TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  is_dir INTEGER NOT NULL,"
    "  mode INTEGER NOT NULL,"
    "  uid INTEGER NOT NULL,"
    "  gid INTEGER NOT NULL,"
    "  owner TEXT NOT NULL,"
    "  grp TEXT NOT NULL,"
    "  size INTEGER NOT NULL,"
    "  mtime_ns INTEGER NOT NULL,"
    "  ctime_ns INTEGER NOT NULL,"
    "  ino INTEGER NOT NULL,"
    "  dev INTEGER NOT NULL,"
    "  nlink INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_by_path ON records(share, path);";

enum Statement {
  kDelete,
  kUpdate,
  kInsert,
  kSelect,
  kCount,
  kSetInfo,
  kGetInfo,
  kStatementCount,
};

// Columns ?3 to ?13 are the status, in the same order for insert and update.
const char* const kStatementText[kStatementCount] = {
    "DELETE FROM records WHERE share = ?1 AND path = ?2",
    "UPDATE records SET is_dir = ?3, mode = ?4, uid = ?5, gid = ?6, size = ?7, mtime_ns = ?8, ctime_ns = ?9,"
    " ino = ?10, dev = ?11, nlink = ?12, owner = COALESCE(?14, owner), grp = COALESCE(?15, grp)"
    " WHERE share = ?1 AND path = ?2",
    "INSERT INTO records(share, path, is_dir, mode, uid, gid, size, mtime_ns, ctime_ns, ino, dev, nlink, name, owner,"
    " grp) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
    "SELECT share, path, name, is_dir, mode, uid, gid, owner, grp, size, mtime_ns, ctime_ns FROM records"
    " WHERE share = ?1 AND path = ?2 ORDER BY id",
    "SELECT count(*) FROM records",
    "INSERT OR REPLACE INTO info(key, value) VALUES(?1, ?2)",
    "SELECT value FROM info WHERE key = ?1",
};

static_assert(kStatementCount <= 8, "the statement cache of DornSearchDBTask is too small");

std::set<FileSearch::DornSearchDBTask*>& OpenDatabases() {
  static std::set<FileSearch::DornSearchDBTask*> open;
  return open;
}

// Records name paths without a trailing "/", so "/a/b/" and "/a/b" are the
// same item.
std::string Normalised(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

long long Nanoseconds(const timespec& ts) {
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + static_cast<long long>(ts.tv_nsec);
}

void LogSqlite(sqlite3* db, const std::string& file, const char* what) {
  TarnLog(LOG_ERR, "search database %s: %s: %s", file.c_str(), what,
          db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

bool Execute(sqlite3* db, const std::string& file, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  TarnLog(LOG_ERR, "search database %s: %s", file.c_str(), message != nullptr ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindStatus(sqlite3_stmt* statement, const TARNSTAT& status) {
  sqlite3_bind_int(statement, 3, S_ISDIR(status.mode) ? 1 : 0);
  sqlite3_bind_int64(statement, 4, status.mode);
  sqlite3_bind_int64(statement, 5, status.uid);
  sqlite3_bind_int64(statement, 6, status.gid);
  sqlite3_bind_int64(statement, 7, status.size);
  sqlite3_bind_int64(statement, 8, Nanoseconds(status.mtime));
  sqlite3_bind_int64(statement, 9, Nanoseconds(status.ctime));
  sqlite3_bind_int64(statement, 10, static_cast<sqlite3_int64>(status.ino));
  sqlite3_bind_int64(statement, 11, static_cast<sqlite3_int64>(status.dev));
  sqlite3_bind_int64(statement, 12, static_cast<sqlite3_int64>(status.nlink));
}

// Resets the statement on the way out, whichever way that is.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* statement) : statement_(statement) {}
  ~Reset() {
    if (statement_ != nullptr) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;

 private:
  sqlite3_stmt* statement_;
};

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

bool MakeFolderAt(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  QLIBC_ERR_SET(QLIBCErrFromErrno(errno));
  TarnLog(LOG_ERR, "search database: cannot create %s: %m", path.c_str());
  return false;
}

}  // namespace

bool TarnSearchDBNameIsPlain(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name[0] == '.') return false;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

bool TarnSearchDBNameIsPlain(const char* name) { return name != nullptr && TarnSearchDBNameIsPlain(std::string(name)); }

namespace FileSearch {

// A connection is never carried across fork(), for the reason the task
// store gives: SQLite's per-process lock state would reach a child that
// does not hold those locks. Every open database is closed just before a
// fork and opened again on its next use, in either process.
void DornSearchDBTask::CloseAllBeforeFork() {
  for (DornSearchDBTask* task : OpenDatabases()) {
    if (task->pid_ == getpid()) task->Close();
  }
}

DornSearchDBTask::DornSearchDBTask(uid_t uid, const std::string& file) : uid_(uid), file_(file) {
  static bool hooked = false;
  if (!hooked) {
    pthread_atfork(&DornSearchDBTask::CloseAllBeforeFork, nullptr, nullptr);
    hooked = true;
  }
  OpenDatabases().insert(this);
}

DornSearchDBTask::~DornSearchDBTask() {
  if (pid_ == getpid()) Close();
  OpenDatabases().erase(this);
}

void DornSearchDBTask::Close() {
  for (sqlite3_stmt*& statement : statements_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3* DornSearchDBTask::Connection() {
  if (db_ != nullptr && pid_ == getpid()) return db_;
  // Inherited through a fork that bypassed the hook: never use or close it.
  db_ = nullptr;
  for (sqlite3_stmt*& statement : statements_) statement = nullptr;
  if (geteuid() != uid_) {
    QLIBC_ERR_SET(TARN_ERR_ACCESS);
    TarnLog(LOG_ERR, "search database %s: not reachable from uid %u", file_.c_str(), static_cast<unsigned>(geteuid()));
    return nullptr;
  }
  if (!TarnTaskFolderVerify(TarnTaskStoreFolder(uid_), uid_)) return nullptr;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(file_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    QLIBC_ERR_SET(TARN_ERR_SYSTEM);
    LogSqlite(db, file_, "cannot open");
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyWaitMs);
  if (!Execute(db, file_, "PRAGMA journal_mode=WAL") || !Execute(db, file_, "PRAGMA synchronous=NORMAL") ||
      !Execute(db, file_, kSchema)) {
    QLIBC_ERR_SET(TARN_ERR_SYSTEM);
    sqlite3_close_v2(db);
    return nullptr;
  }
  db_ = db;
  pid_ = getpid();
  return db_;
}

sqlite3_stmt* DornSearchDBTask::Statement(int which) {
  sqlite3* db = Connection();
  if (db == nullptr) return nullptr;
  sqlite3_stmt*& cached = statements_[which];
  if (cached == nullptr &&
      sqlite3_prepare_v3(db, kStatementText[which], -1, SQLITE_PREPARE_PERSISTENT, &cached, nullptr) != SQLITE_OK) {
    LogSqlite(db, file_, kStatementText[which]);
    cached = nullptr;
    QLIBC_ERR_SET(TARN_ERR_SYSTEM);
  }
  return cached;
}

int DornSearchDBTask::delRecs(std::string share, std::string path) {
  sqlite3_stmt* statement = Statement(kDelete);
  if (statement == nullptr) return -1;
  Reset reset(statement);
  BindText(statement, 1, share);
  BindText(statement, 2, Normalised(path));
  if (sqlite3_step(statement) != SQLITE_DONE) {
    LogSqlite(db_, file_, "delete");
    QLIBC_ERR_SET(TARN_ERR_SYSTEM);
    return -1;
  }
  return sqlite3_changes(db_);
}

int DornSearchDBTask::updatePermRecs(std::string share, std::string path, const char* ownerName, const char* groupName,
                                     TARNSTAT& status) {
  sqlite3_stmt* statement = Statement(kUpdate);
  if (statement == nullptr) return -1;
  Reset reset(statement);
  BindText(statement, 1, share);
  BindText(statement, 2, Normalised(path));
  BindStatus(statement, status);
  // Unbound parameters are NULL, which COALESCE turns into the stored name.
  if (ownerName != nullptr) BindText(statement, 14, ownerName);
  if (groupName != nullptr) BindText(statement, 15, groupName);
  if (sqlite3_step(statement) != SQLITE_DONE) {
    LogSqlite(db_, file_, "update");
    QLIBC_ERR_SET(TARN_ERR_SYSTEM);
    return -1;
  }
  return sqlite3_changes(db_);
}

int DornSearchDBTask::addRec(const std::string& share, const std::string& path, const TARNSTAT& status) {
  sqlite3_stmt* statement = Statement(kInsert);
  if (statement == nullptr) return -1;
  Reset reset(statement);
  const std::string normalised = Normalised(path);
  BindText(statement, 1, share);
  BindText(statement, 2, normalised);
  BindStatus(statement, status);
  BindText(statement, 13, LastComponent(normalised));
  BindText(statement, 14, status.ownerName);
  BindText(statement, 15, status.groupName);
  if (sqlite3_step(statement) != SQLITE_DONE) {
    LogSqlite(db_, file_, "insert");
    QLIBC_ERR_SET(TARN_ERR_SYSTEM);
    return -1;
  }
  return 0;
}

bool DornSearchDBTask::getRecs(const std::string& share, const std::string& path, std::vector<TarnSearchRecord>* out) {
  out->clear();
  sqlite3_stmt* statement = Statement(kSelect);
  if (statement == nullptr) return false;
  Reset reset(statement);
  BindText(statement, 1, share);
  BindText(statement, 2, Normalised(path));
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    TarnSearchRecord record;
    record.share = ColumnText(statement, 0);
    record.path = ColumnText(statement, 1);
    record.name = ColumnText(statement, 2);
    record.isDir = sqlite3_column_int(statement, 3) != 0;
    record.mode = static_cast<unsigned>(sqlite3_column_int64(statement, 4));
    record.uid = static_cast<uid_t>(sqlite3_column_int64(statement, 5));
    record.gid = static_cast<gid_t>(sqlite3_column_int64(statement, 6));
    record.owner = ColumnText(statement, 7);
    record.group = ColumnText(statement, 8);
    record.size = sqlite3_column_int64(statement, 9);
    record.mtimeNs = sqlite3_column_int64(statement, 10);
    record.ctimeNs = sqlite3_column_int64(statement, 11);
    out->push_back(record);
  }
  if (rc != SQLITE_DONE) {
    LogSqlite(db_, file_, "select");
    return false;
  }
  return true;
}

long long DornSearchDBTask::countRecs() {
  sqlite3_stmt* statement = Statement(kCount);
  if (statement == nullptr) return -1;
  Reset reset(statement);
  if (sqlite3_step(statement) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(statement, 0);
}

int DornSearchDBTask::setInfo(const std::string& key, const std::string& value) {
  sqlite3_stmt* statement = Statement(kSetInfo);
  if (statement == nullptr) return -1;
  Reset reset(statement);
  BindText(statement, 1, key);
  BindText(statement, 2, value);
  if (sqlite3_step(statement) != SQLITE_DONE) {
    LogSqlite(db_, file_, "info");
    return -1;
  }
  return 0;
}

std::string DornSearchDBTask::getInfo(const std::string& key) {
  sqlite3_stmt* statement = Statement(kGetInfo);
  if (statement == nullptr) return "";
  Reset reset(statement);
  BindText(statement, 1, key);
  if (sqlite3_step(statement) != SQLITE_ROW) return "";
  return ColumnText(statement, 0);
}

int DornSearchDBTask::beginBatch() {
  sqlite3* db = Connection();
  return db != nullptr && Execute(db, file_, "BEGIN IMMEDIATE") ? 0 : -1;
}

int DornSearchDBTask::commitBatch() {
  sqlite3* db = Connection();
  if (db == nullptr) return -1;
  if (Execute(db, file_, "COMMIT")) return 0;
  if (!sqlite3_get_autocommit(db)) Execute(db, file_, "ROLLBACK");
  return -1;
}

DornSearchDBTaskMgr::DornSearchDBTaskMgr(const char* user) : user_(user != nullptr ? user : "") {
  TarnAccount account;
  known_ = user != nullptr && TarnAccountByName(user_, &account);
  if (known_) uid_ = account.uid;
}

// The two names come from a task's data, which its owner can write; they
// become file names only when each is one plain component.
bool DornSearchDBTaskMgr::Resolve(const char* volume, const char* id, std::string* file) const {
  if (!known_) {
    QLIBC_ERR_SET(TARN_ERR_NOT_FOUND);
    return false;
  }
  if (!TarnSearchDBNameIsPlain(volume) || !TarnSearchDBNameIsPlain(id)) {
    QLIBC_ERR_SET(TARN_ERR_INVALID);
    return false;
  }
  if (geteuid() != uid_) {
    QLIBC_ERR_SET(TARN_ERR_ACCESS);
    return false;
  }
  *file = TarnTaskStoreFolder(uid_) + "/" + kSearchFolder + "/" + volume + "/" + id + ".db";
  return true;
}

DornSearchDBTask* DornSearchDBTaskMgr::getDBTask(const char* volume, const char* id) const {
  std::string file;
  if (!Resolve(volume, id, &file)) return nullptr;
  struct stat st;
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    QLIBC_ERR_SET(TARN_ERR_NOT_FOUND);
    return nullptr;
  }
  DornSearchDBTask* task = new DornSearchDBTask(uid_, file);
  if (task->Connection() == nullptr) {
    delete task;
    return nullptr;
  }
  return task;
}

DornSearchDBTask* DornSearchDBTaskMgr::createDBTask(const char* volume, const char* id) const {
  std::string file;
  if (!Resolve(volume, id, &file)) return nullptr;
  const std::string owner = TarnTaskStoreFolder(uid_);
  if (!TarnTaskFolderVerify(owner, uid_)) return nullptr;
  const std::string search = owner + "/" + kSearchFolder;
  if (!MakeFolderAt(search) || !MakeFolderAt(search + "/" + volume)) return nullptr;
  // O_EXCL: a search never takes over another one's database.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    QLIBC_ERR_SET(QLIBCErrFromErrno(errno));
    TarnLog(LOG_ERR, "search database: cannot create %s: %m", file.c_str());
    return nullptr;
  }
  close(fd);
  DornSearchDBTask* task = new DornSearchDBTask(uid_, file);
  if (task->Connection() == nullptr) {
    delete task;
    removeDBTask(volume, id);
    return nullptr;
  }
  return task;
}

bool DornSearchDBTaskMgr::removeDBTask(const char* volume, const char* id) const {
  std::string file;
  if (!Resolve(volume, id, &file)) return false;
  for (const char* suffix : {"-wal", "-shm"}) unlink((file + suffix).c_str());
  return unlink(file.c_str()) == 0 || errno == ENOENT;
}

}  // namespace FileSearch
