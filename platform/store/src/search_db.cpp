/*
 * Keeps file records and key/value info in one SQLite database per search, stored under the user's
 * task folder. The manager turns a volume and an id into a file path, checks the account and the
 * effective user, and hands out a task object that the caller must delete. The task's methods each
 * borrow a cached prepared statement from a shared connection, bind parameters by number, step it
 * and read the result. That connection opens on first use and is closed before a fork, so batches
 * must begin and commit without a fork in between.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sqlite_connection.h"
#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/search.h"
#include "tarn/task.h"
#include "tarn/users.h"
#include "task_folder.h"

namespace {

const size_t kMaxNameBytes = 128;
const char kSearchFolder[] = "search";

// Runs each time the connection opens, so every statement must tolerate tables that already exist.
// A column added here would not reach an existing database. The index is not unique: one share and
// path may have several rows.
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

// The values index kStatementText, so both lists must keep the same order. kStatementCount stays
// last because it sizes that array.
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

// Records name paths without a trailing "/", so "/a/b/" and "/a/b" are the
// same item.
std::string Normalised(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/a/b//" becomes "/a/b", while "/" keeps its only character and an empty path stays empty.
  // Slashes inside the path are untouched.
  return path;
}

// "/a/b" gives "b" and a path without a slash is returned whole. "/" gives an empty name, which
// the NOT NULL column accepts.
std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Widening before the multiplication keeps it in 64 bits even where time_t is narrower: 2 s and 5
// ns give 2000000005.
long long Nanoseconds(const timespec& ts) {
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + static_cast<long long>(ts.tv_nsec);
}

// Fills parameters 3 to 12, which insert and update number alike. The callers bind share and path
// before it and the names after it.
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

bool MakeFolderAt(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  TARN_ERROR_SET(TarnErrorFromErrno(errno));
  TarnLog(LOG_ERR, "search database: cannot create %s: %m", path.c_str());
  return false;
}

}  // namespace

// Accepts 1 to 128 bytes. "a.b" passes, but ".a" and "a..b" do not. An embedded NUL is refused
// because c_str() would cut the path short there.
bool TarnSearchDBNameIsPlain(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name[0] == '.') return false;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

bool TarnSearchDBNameIsPlain(const char* name) { return name != nullptr && TarnSearchDBNameIsPlain(std::string(name)); }

namespace FileSearch {

// Nothing is opened yet. The setup leaves create and replaceDamaged false, so a missing file makes
// the later open fail, and a damaged one stays where it is.
DornSearchDBTask::DornSearchDBTask(uid_t uid, const std::string& file) : file_(file) {
  connection_.reset(new SqliteConnection(StoreSetup(file, uid, "search database " + file, kSchema, kStatementText)));
}

DornSearchDBTask::~DornSearchDBTask() = default;

bool DornSearchDBTask::Open() { return connection_->Handle() != nullptr; }

// Matches the exact path only: deleting "/a" leaves "/a/b". Returns the number of rows removed, 0
// when none matched, or -1 on failure.
int DornSearchDBTask::delRecs(std::string share, std::string path) {
  BoundStatement statement(connection_.get(), kDelete);
  if (!statement.ok()) return -1;
  statement.Text(1, share).Text(2, Normalised(path));
  if (statement.Step("delete") != SQLITE_DONE) return -1;
  return statement.Changes();
}

// Changes every row with this share and path and returns how many, without inserting when there
// are none. A null name keeps the stored one, but an empty string overwrites it.
int DornSearchDBTask::updatePermRecs(std::string share, std::string path, const char* ownerName, const char* groupName,
                                     TARNSTAT& status) {
  BoundStatement statement(connection_.get(), kUpdate);
  if (!statement.ok()) return -1;
  statement.Text(1, share).Text(2, Normalised(path));
  BindStatus(statement.get(), status);
  // Unbound parameters are NULL, which COALESCE turns into the stored name.
  if (ownerName != nullptr) statement.Text(14, ownerName);
  if (groupName != nullptr) statement.Text(15, groupName);
  if (statement.Step("update") != SQLITE_DONE) return -1;
  return statement.Changes();
}

// Always adds a row, even if the path is already recorded; two calls for "/a/b" make a later
// delRecs return 2.
int DornSearchDBTask::addRec(const std::string& share, const std::string& path, const TARNSTAT& status) {
  BoundStatement statement(connection_.get(), kInsert);
  if (!statement.ok()) return -1;
  // Trailing slashes must go before the name is taken, or "/a/b/" would be stored with an empty
  // name.
  const std::string normalised = Normalised(path);
  statement.Text(1, share).Text(2, normalised);
  BindStatus(statement.get(), status);
  statement.Text(13, LastComponent(normalised)).Text(14, status.ownerName).Text(15, status.groupName);
  return statement.Step("insert") == SQLITE_DONE ? 0 : -1;
}

bool DornSearchDBTask::getRecs(const std::string& share, const std::string& path, std::vector<TarnSearchRecord>* out) {
  out->clear();
  BoundStatement statement(connection_.get(), kSelect);
  if (!statement.ok()) return false;
  statement.Text(1, share).Text(2, Normalised(path));
  sqlite3_stmt* row = statement.get();
  int rc;
  while ((rc = statement.Step("select")) == SQLITE_ROW) {
    // Column numbers start at 0 and follow the SELECT list, unlike parameters, which start at 1.
    TarnSearchRecord record;
    record.share = statement.ColumnText(0);
    record.path = statement.ColumnText(1);
    record.name = statement.ColumnText(2);
    record.isDir = sqlite3_column_int(row, 3) != 0;
    record.mode = static_cast<unsigned>(sqlite3_column_int64(row, 4));
    record.uid = static_cast<uid_t>(sqlite3_column_int64(row, 5));
    record.gid = static_cast<gid_t>(sqlite3_column_int64(row, 6));
    record.owner = statement.ColumnText(7);
    record.group = statement.ColumnText(8);
    record.size = sqlite3_column_int64(row, 9);
    record.mtimeNs = sqlite3_column_int64(row, 10);
    record.ctimeNs = sqlite3_column_int64(row, 11);
    out->push_back(record);
  }
  // The loop also ends on an error. The rows read before it remain in out, so a false result means
  // the list may be incomplete.
  return rc == SQLITE_DONE;
}

long long DornSearchDBTask::countRecs() {
  BoundStatement statement(connection_.get(), kCount);
  // No ok() check is needed, since Step returns SQLITE_ERROR for a null statement. An empty table
  // gives 0, a failure -1.
  if (statement.Step("count") != SQLITE_ROW) return -1;
  return sqlite3_column_int64(statement.get(), 0);
}

int DornSearchDBTask::setInfo(const std::string& key, const std::string& value) {
  BoundStatement statement(connection_.get(), kSetInfo);
  statement.Text(1, key).Text(2, value);
  return statement.Step("info") == SQLITE_DONE ? 0 : -1;
}

// A missing key, a failed query and a stored empty value all return "", so callers cannot tell
// them apart.
std::string DornSearchDBTask::getInfo(const std::string& key) {
  BoundStatement statement(connection_.get(), kGetInfo);
  statement.Text(1, key);
  if (statement.Step("info") != SQLITE_ROW) return "";
  return statement.ColumnText(0);
}

// IMMEDIATE takes the write lock now, so waiting for another writer happens here rather than at
// the batch's first change. Open() comes first because Execute uses the handle without opening it.
int DornSearchDBTask::beginBatch() { return Open() && connection_->Execute("BEGIN IMMEDIATE") ? 0 : -1; }

int DornSearchDBTask::commitBatch() {
  if (!Open()) return -1;
  if (connection_->Execute("COMMIT")) return 0;
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail.
  // Autocommit is off only while one is open, so ROLLBACK is skipped when SQLite has already ended
  // it.
  if (!sqlite3_get_autocommit(connection_->Handle())) connection_->Execute("ROLLBACK");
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
  // Must come first: uid_ is set from the account only when the lookup succeeded.
  if (!known_) {
    TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
    return false;
  }
  if (!TarnSearchDBNameIsPlain(volume) || !TarnSearchDBNameIsPlain(id)) {
    TARN_ERROR_SET(TARN_ERR_INVALID);
    return false;
  }
  // The connection checks this too, but the callers touch folders and files before any connection
  // exists, and removal never makes one.
  if (geteuid() != uid_) {
    TARN_ERROR_SET(TARN_ERR_ACCESS);
    return false;
  }
  *file = TarnTaskStoreFolder(uid_) + "/" + kSearchFolder + "/" + volume + "/" + id + ".db";
  return true;
}

DornSearchDBTask* DornSearchDBTaskMgr::getDBTask(const char* volume, const char* id) const {
  std::string file;
  if (!Resolve(volume, id, &file)) return nullptr;
  struct stat st;
  // lstat does not follow a symbolic link, so a link in the file's place counts as not found.
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
    return nullptr;
  }
  DornSearchDBTask* task = new DornSearchDBTask(uid_, file);
  if (!task->Open()) {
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
  // mkdir makes one level at a time, so the search folder must precede the volume folder. Folders
  // left by earlier searches are reused.
  if (!MakeFolderAt(search) || !MakeFolderAt(search + "/" + volume)) return nullptr;
  // O_EXCL: a search never takes over another one's database.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    TARN_ERROR_SET(TarnErrorFromErrno(errno));
    TarnLog(LOG_ERR, "search database: cannot create %s: %m", file.c_str());
    return nullptr;
  }
  // SQLite accepts the empty file as a new database. Closing comes before SQLite opens it, because
  // closing any descriptor of a file drops the process's POSIX locks on it.
  close(fd);
  DornSearchDBTask* task = new DornSearchDBTask(uid_, file);
  if (!task->Open()) {
    delete task;
    // Removes the file just made, so that O_EXCL does not refuse a later attempt with the same id.
    // The task is deleted first, which closes its connection.
    removeDBTask(volume, id);
    return nullptr;
  }
  return task;
}

bool DornSearchDBTaskMgr::removeDBTask(const char* volume, const char* id) const {
  std::string file;
  if (!Resolve(volume, id, &file)) return false;
  // Connections close without a checkpoint, so a log can remain. Left behind, it would lie beside
  // a later database of the same name. Failures here are ignored; the main file decides the
  // result, and its absence counts as success.
  for (const char* suffix : {"-wal", "-shm"}) unlink((file + suffix).c_str());
  return unlink(file.c_str()) == 0 || errno == ENOENT;
}

}  // namespace FileSearch
