// Inside the platform: one SQLite database of a user's task folder, opened
// on first use under that user's identity, and never carried across fork().
//
// SQLite keeps process-wide lock and shared-memory state per open file; a
// child that inherited it (with descriptors that QLIBCProcForkEx has closed)
// could believe it holds locks it does not. So every open connection is
// closed just before any fork (a pthread_atfork hook) and opened again on
// its next use, in either process.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct SqliteConnectionSetup {
  std::string file;
  uid_t owner = static_cast<uid_t>(-1);  // only this effective user opens it
  std::string label;                     // what log lines call it
  const char* schema = nullptr;
  const char* const* statementText = nullptr;  // prepared on first use, kept
  int statementCount = 0;
  bool create = false;  // make the file when missing
  // A file that is not a database, or is damaged, is moved aside (one log
  // line says where) and a fresh one made in its place.
  bool replaceDamaged = false;
  // Called with the name the damaged file got, once it is moved aside: for
  // files that belong with it.
  std::function<void(const std::string& aside)> movedAside;
};

// The setup of a store: its file, the one user who opens it, what log lines
// call it, its schema and its statements (an enum's count of them).
template <int kCount>
SqliteConnectionSetup StoreSetup(std::string file, uid_t owner, std::string label, const char* schema,
                                 const char* const (&statements)[kCount]) {
  SqliteConnectionSetup setup;
  setup.file = std::move(file);
  setup.owner = owner;
  setup.label = std::move(label);
  setup.schema = schema;
  setup.statementText = statements;
  setup.statementCount = kCount;
  return setup;
}

class SqliteConnection {
 public:
  explicit SqliteConnection(SqliteConnectionSetup setup);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // The handle of this process, opened when needed; null on failure, with
  // the platform error set and a log line.
  sqlite3* Handle();
  // Counts the opens in this process: an open transaction survives only as
  // long as the value it began under.
  unsigned long generation() const { return generation_; }

  // Runs sql on the open handle; a failure is logged.
  bool Execute(const char* sql);
  // A prepared statement of the setup's table, or null (logged).
  sqlite3_stmt* Prepared(int which);
  // Whether the last failure was a full file system (or quota): the
  // database, its log or its shared memory could not grow.
  bool NoSpace() const;
  void LogError(const char* what);
  void Close();
  // With replaceDamaged: when a statement found the file damaged since it
  // was opened, closes it and moves it aside, so that the next Handle()
  // makes a new one. Only where no statement of it is in use. True when it
  // was moved aside.
  bool ReplaceIfDamaged();

 private:
  bool Open();
  bool Setup();
  void NoteFailure();
  bool MoveDamagedAside();
  void ReserveSharedMemory();
  static void CloseAllBeforeFork();

  SqliteConnectionSetup setup_;
  sqlite3* db_ = nullptr;
  pid_t pid_ = 0;
  int shmFd_ = -1;
  unsigned long generation_ = 0;
  int lastError_ = SQLITE_OK;
  int lastSystemErrno_ = 0;
  bool replacing_ = false;  // damage found now is replaced, not just reported
  bool damaged_ = false;    // a statement found damage; replaced at the next safe point
  std::vector<sqlite3_stmt*> statements_;
};

// A prepared statement, reset and cleared on the way out.
class BoundStatement {
 public:
  BoundStatement(SqliteConnection* connection, int which);
  ~BoundStatement();
  BoundStatement(const BoundStatement&) = delete;
  BoundStatement& operator=(const BoundStatement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  BoundStatement& Text(int index, const std::string& text);
  BoundStatement& Int(int index, sqlite3_int64 value);
  // SQLITE_ROW, SQLITE_DONE or an error code (logged under what).
  int Step(const char* what);
  int Changes() const;
  std::string ColumnText(int column) const;
  sqlite3_stmt* get() const { return statement_; }

 private:
  SqliteConnection* connection_;
  sqlite3_stmt* statement_ = nullptr;
};
