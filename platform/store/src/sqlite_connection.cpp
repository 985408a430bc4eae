#include "sqlite_connection.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include "sqlite_shm_room.h"
#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/task.h"
#include "task_folder.h"

namespace {

const int kBusyWaitMs = 10000;

// Never destroyed: connections held by other statics close at exit after it.
std::set<SqliteConnection*>& Connections() {
  static auto* all = new std::set<SqliteConnection*>;
  return *all;
}

unsigned long g_opens = 0;

bool IsDamage(int rc) { return (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT; }

}  // namespace

SqliteConnection::SqliteConnection(SqliteConnectionSetup setup)
    : setup_(std::move(setup)), statements_(static_cast<size_t>(setup_.statementCount), nullptr) {
  static bool hooked = false;
  if (!hooked) {
    pthread_atfork(&SqliteConnection::CloseAllBeforeFork, nullptr, nullptr);
    hooked = true;
  }
  Connections().insert(this);
}

// An inherited connection is left alone: it is released, never closed.
SqliteConnection::~SqliteConnection() {
  if (db_ != nullptr && pid_ == getpid()) Close();
  Connections().erase(this);
}

void SqliteConnection::CloseAllBeforeFork() {
  for (SqliteConnection* connection : Connections()) {
    if (connection->pid_ == getpid()) connection->Close();
  }
  TarnSqliteShmRoomForget();
}

void SqliteConnection::Close() {
  for (sqlite3_stmt*& statement : statements_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool SqliteConnection::NoSpace() const {
  return (lastError_ & 0xff) == SQLITE_FULL || lastSystemErrno_ == ENOSPC || lastSystemErrno_ == EDQUOT;
}

void SqliteConnection::NoteFailure() {
  lastError_ = db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
  lastSystemErrno_ = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
  if (setup_.replaceDamaged && IsDamage(lastError_)) damaged_ = true;
}

bool SqliteConnection::ReplaceIfDamaged() {
  if (!damaged_) return false;
  damaged_ = false;
  if (db_ == nullptr || pid_ != getpid()) return false;
  Close();
  return MoveDamagedAside();
}

void SqliteConnection::LogError(const char* what) {
  NoteFailure();
  TarnLog(LOG_ERR, "%s: %s: %s", setup_.label.c_str(), what, db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
}

bool SqliteConnection::Execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  NoteFailure();
  // Damage that is about to be replaced is told in the line that says so.
  if (!(replacing_ && IsDamage(lastError_)))
    TarnLog(LOG_ERR, "%s: %s: %s", setup_.label.c_str(), sql, message != nullptr ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return false;
}

sqlite3* SqliteConnection::Handle() {
  if (db_ != nullptr && pid_ == getpid()) return db_;
  // Inherited through a fork that bypassed the hook: never use or close it.
  db_ = nullptr;
  for (sqlite3_stmt*& statement : statements_) statement = nullptr;
  lastError_ = SQLITE_OK;
  lastSystemErrno_ = 0;
  if (!Open()) return nullptr;
  pid_ = getpid();
  generation_ = ++g_opens;
  return db_;
}

bool SqliteConnection::Open() {
  if (geteuid() != setup_.owner) {
    // The files are reached under their owner's identity only, so the
    // operating system's permissions keep users out of each other's.
    TARN_ERROR_SET(TARN_ERR_ACCESS);
    TarnLog(LOG_ERR, "%s: the files of uid %u are not reachable from uid %u", setup_.label.c_str(),
            static_cast<unsigned>(setup_.owner), static_cast<unsigned>(geteuid()));
    return false;
  }
  if (!TarnTaskFolderVerify(TarnTaskStoreFolder(setup_.owner), setup_.owner)) return false;
  replacing_ = setup_.replaceDamaged;
  const bool opened = Setup();
  replacing_ = false;
  if (opened) return true;
  if (!setup_.replaceDamaged || !IsDamage(lastError_) || !MoveDamagedAside()) {
    TARN_ERROR_SET(TARN_ERR_SYSTEM);
    return false;
  }
  if (Setup()) return true;
  TARN_ERROR_SET(TARN_ERR_SYSTEM);
  return false;
}

bool SqliteConnection::Setup() {
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | (setup_.create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(setup_.file.c_str(), &db_, flags, TarnSqliteShmRoomVfs()) != SQLITE_OK) {
    LogError("cannot open");
    Close();
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyWaitMs);
  // Closing happens before every fork; a checkpoint there would make every
  // fork pay for one. SQLite checkpoints on its own as the log grows.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // WAL with synchronous=NORMAL: a commit is atomic and costs no fsync.
  if (!Execute("PRAGMA journal_mode=WAL") || !Execute("PRAGMA synchronous=NORMAL") ||
      (setup_.schema != nullptr && !Execute(setup_.schema))) {
    Close();
    return false;
  }
  return true;
}

// Renames the database and its log files to <name>.damaged-<UTC time>...,
// keeping them for whoever wants to look, and out of the way of a new one.
bool SqliteConnection::MoveDamagedAside() {
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // What is moved aside now is what any pending damage was found in.
  damaged_ = false;
  std::string aside = setup_.file + ".damaged-" + stamp;
  // A second damage within the same second keeps the first one's files.
  for (int n = 2; access(aside.c_str(), F_OK) == 0 && n < 100; ++n) {
    aside = setup_.file + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  if (rename(setup_.file.c_str(), aside.c_str()) != 0) {
    TarnLog(LOG_ERR, "%s: cannot move the damaged %s aside (%s): %m", setup_.label.c_str(), setup_.file.c_str(),
            sqlite3_errstr(lastError_));
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    rename((setup_.file + suffix).c_str(), (aside + suffix).c_str());
  }
  if (setup_.movedAside) setup_.movedAside(aside);
  TarnLog(LOG_ERR, "%s: %s was damaged (%s); moved to %s, starting a new one", setup_.label.c_str(),
          setup_.file.c_str(), sqlite3_errstr(lastError_), aside.c_str());
  return true;
}

sqlite3_stmt* SqliteConnection::Prepared(int which) {
  if (Handle() == nullptr || which < 0 || which >= setup_.statementCount) return nullptr;
  sqlite3_stmt*& cached = statements_[static_cast<size_t>(which)];
  if (cached == nullptr && sqlite3_prepare_v3(db_, setup_.statementText[which], -1, SQLITE_PREPARE_PERSISTENT, &cached,
                                              nullptr) != SQLITE_OK) {
    LogError(setup_.statementText[which]);
    cached = nullptr;
    TARN_ERROR_SET(TARN_ERR_SYSTEM);
  }
  return cached;
}

BoundStatement::BoundStatement(SqliteConnection* connection, int which)
    : connection_(connection), statement_(connection->Prepared(which)) {}

BoundStatement::~BoundStatement() {
  if (statement_ != nullptr) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
}

BoundStatement& BoundStatement::Text(int index, const std::string& text) {
  if (statement_ != nullptr)
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

BoundStatement& BoundStatement::Int(int index, sqlite3_int64 value) {
  if (statement_ != nullptr) sqlite3_bind_int64(statement_, index, value);
  return *this;
}

int BoundStatement::Step(const char* what) {
  if (statement_ == nullptr) return SQLITE_ERROR;
  const int rc = sqlite3_step(statement_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    connection_->LogError(what);
    TARN_ERROR_SET(TARN_ERR_SYSTEM);
  }
  return rc;
}

int BoundStatement::Changes() const { return sqlite3_changes(connection_->Handle()); }

std::string BoundStatement::ColumnText(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}
