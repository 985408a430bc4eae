#include <sqlite3.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlite_connection.h"
#include "tarn/conf.h"
#include "tarn/error.h"
#include "tarn/journal.h"
#include "tarn/task.h"

namespace {

const char kDatabaseName[] = "journal.db";

// Entries are keyed by their change and their number within it, in the
// order they were written: no index of their own, and a change's rows are
// one range of the table.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS changes("
    "  seq INTEGER PRIMARY KEY,"
    "  task TEXT NOT NULL UNIQUE,"
    "  started INTEGER NOT NULL,"
    "  folders TEXT NOT NULL,"
    "  items TEXT NOT NULL,"
    "  asked TEXT NOT NULL,"
    "  undo_of TEXT NOT NULL DEFAULT '',"
    "  undone_by TEXT NOT NULL DEFAULT '',"
    "  ended INTEGER NOT NULL DEFAULT 0,"
    "  entries INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS places("
    "  change INTEGER NOT NULL,"
    "  n INTEGER NOT NULL,"
    "  share TEXT NOT NULL,"
    "  root BLOB NOT NULL,"
    "  PRIMARY KEY(change, n)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS entries("
    "  change INTEGER NOT NULL,"
    "  n INTEGER NOT NULL,"
    "  device INTEGER NOT NULL,"
    "  inode INTEGER NOT NULL,"
    "  place INTEGER NOT NULL,"
    "  path BLOB NOT NULL,"
    "  uid INTEGER NOT NULL, gid INTEGER NOT NULL, mode INTEGER NOT NULL,"
    "  new_uid INTEGER NOT NULL, new_gid INTEGER NOT NULL, new_mode INTEGER NOT NULL,"
    "  PRIMARY KEY(change, n)) WITHOUT ROWID;";

enum Statement {
  kInsertChange,
  kFindSeq,
  kFindChange,
  kRecent,
  kInsertEntry,
  kLastEntry,
  kCountEntries,
  kCorrect,
  kEnd,
  kUndone,
  kOldest,
  kDeleteEntries,
  kDeletePlaces,
  kDeleteChange,
  kPlaces,
  kInsertPlace,
  kEntriesBefore,
  kStatementCount,
};

const char* const kStatementText[kStatementCount] = {
    "INSERT INTO changes(task, started, folders, items, asked, undo_of) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "SELECT seq FROM changes WHERE task = ?1",
    "SELECT task, started, folders, items, asked, undo_of, undone_by, ended, entries FROM changes WHERE task = ?1",
    "SELECT task, started, folders, items, asked, undo_of, undone_by, ended, entries FROM changes ORDER BY seq DESC "
    "LIMIT ?1",
    "INSERT INTO entries(change, n, device, inode, place, path, uid, gid, mode, new_uid, new_gid, new_mode) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
    "SELECT max(n) FROM entries WHERE change = ?1",
    "UPDATE changes SET entries = entries + ?2 WHERE seq = ?1",
    "UPDATE entries SET new_uid = ?3, new_gid = ?4, new_mode = ?5 WHERE change = ?1 AND n = ?2",
    "UPDATE changes SET ended = 1 WHERE task = ?1",
    "UPDATE changes SET undone_by = ?2 WHERE task = ?1",
    "SELECT seq, started FROM changes ORDER BY seq LIMIT 1",
    "DELETE FROM entries WHERE change = ?1",
    "DELETE FROM places WHERE change = ?1",
    "DELETE FROM changes WHERE seq = ?1",
    "SELECT share, root FROM places WHERE change = ?1 ORDER BY n",
    "INSERT INTO places(change, n, share, root) SELECT ?1, coalesce(max(n) + 1, 0), ?2, ?3 FROM places WHERE change = "
    "?1",
    "SELECT n, device, inode, place, path, uid, gid, mode, new_uid, new_gid, new_mode FROM entries WHERE change = ?1 "
    "AND n < ?2 ORDER BY n DESC LIMIT 512",
};

// Rows read per query while visiting: memory stays flat for any change.
const int kPage = 512;

std::string ColumnBytes(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
}

void BindBytes(BoundStatement& statement, int index, const std::string& bytes) {
  if (statement.ok()) {
    sqlite3_bind_blob(statement.get(), index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
}

TarnJournalChange ChangeFromRow(const BoundStatement& row) {
  TarnJournalChange change;
  change.task = row.ColumnText(0);
  change.started = sqlite3_column_int64(row.get(), 1);
  change.folders = row.ColumnText(2);
  change.items = row.ColumnText(3);
  change.asked = row.ColumnText(4);
  change.undoOf = row.ColumnText(5);
  change.undoneBy = row.ColumnText(6);
  change.ended = sqlite3_column_int64(row.get(), 7) != 0;
  change.entries = sqlite3_column_int64(row.get(), 8);
  return change;
}

int64_t SettingNumber(const char* key, int64_t fallback) {
  const char* text = TarnConf().Info(key, nullptr);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  return (end != nullptr && *end == '\0' && value >= 0) ? value : fallback;
}

}  // namespace

std::string TarnJournalFile(uid_t uid) { return TarnTaskStoreFolder(uid) + "/" + kDatabaseName; }

bool TarnJournalEnabled() { return strcmp(TarnConf().Info("journal", "yes"), "no") != 0; }

TarnJournalLimits TarnJournalConfiguredLimits() {
  TarnJournalLimits limits;
  limits.keepSeconds = SettingNumber("journal_days", 30) * 86400;
  limits.maxBytes = SettingNumber("journal_max_mb", 64) << 20;
  return limits;
}

TarnJournal::TarnJournal(uid_t uid) {
  SqliteConnectionSetup setup;
  setup.file = TarnJournalFile(uid);
  setup.owner = uid;
  setup.label = "journal";
  setup.schema = kSchema;
  setup.statementText = kStatementText;
  setup.statementCount = kStatementCount;
  setup.create = true;
  // A damaged journal is kept for whoever wants to look, never replaced
  // silently: what it holds is the only way back.
  setup.replaceDamaged = false;
  db_.reset(new SqliteConnection(setup));
}

TarnJournal::~TarnJournal() = default;

bool TarnJournal::NoSpace() const { return db_->NoSpace(); }

bool TarnJournal::Transaction(const std::function<bool()>& body, bool synced) {
  if (db_->Handle() == nullptr) return false;
  if (synced && !db_->Execute("PRAGMA synchronous=FULL")) return false;
  bool ok = db_->Execute("BEGIN IMMEDIATE");
  if (ok) ok = body();
  if (ok) ok = db_->Execute("COMMIT");
  // NoSpace() keeps telling why: a rollback that works records nothing.
  if (!ok && !sqlite3_get_autocommit(db_->Handle())) db_->Execute("ROLLBACK");
  if (synced) db_->Execute("PRAGMA synchronous=NORMAL");
  return ok;
}

int64_t TarnJournal::ChangeSeq(const std::string& task) {
  if (task == seqTask_ && seq_ >= 0) return seq_;
  BoundStatement find(db_.get(), kFindSeq);
  find.Text(1, task);
  if (find.Step("find a change") != SQLITE_ROW) return -1;
  seqTask_ = task;
  seq_ = sqlite3_column_int64(find.get(), 0);
  return seq_;
}

bool TarnJournal::Prune(const TarnJournalLimits& limits, int64_t now) {
  for (;;) {
    int64_t seq = -1;
    int64_t started = 0;
    {
      BoundStatement oldest(db_.get(), kOldest);
      const int rc = oldest.Step("find the oldest change");
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) return false;
      seq = sqlite3_column_int64(oldest.get(), 0);
      started = sqlite3_column_int64(oldest.get(), 1);
    }
    bool drop = started < now - limits.keepSeconds;
    if (!drop) {
      sqlite3_stmt* pages = nullptr;
      int64_t used = 0;
      if (sqlite3_prepare_v2(db_->Handle(),
                             "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM "
                             "pragma_freelist_count), (SELECT page_size FROM pragma_page_size)",
                             -1, &pages, nullptr) == SQLITE_OK &&
          sqlite3_step(pages) == SQLITE_ROW) {
        used = sqlite3_column_int64(pages, 0) * sqlite3_column_int64(pages, 1);
      }
      sqlite3_finalize(pages);
      drop = used > limits.maxBytes;
    }
    if (!drop) return true;
    for (int which : {kDeleteEntries, kDeletePlaces, kDeleteChange}) {
      BoundStatement remove(db_.get(), which);
      remove.Int(1, seq);
      if (remove.Step("drop an old change") != SQLITE_DONE) return false;
    }
    if (seq == seq_) seq_ = -1;
  }
}

bool TarnJournal::BeginChange(const TarnJournalChange& change, const TarnJournalLimits& limits) {
  const int64_t now = change.started != 0 ? change.started : static_cast<int64_t>(time(nullptr));
  // Dropping old changes is its own transaction: a full disk can still be
  // made room on, and the new record then has its place.
  if (!Transaction([&] { return Prune(limits, now); }, false)) return false;
  return Transaction(
      [&] {
        BoundStatement insert(db_.get(), kInsertChange);
        insert.Text(1, change.task).Int(2, now).Text(3, change.folders).Text(4, change.items).Text(5, change.asked);
        insert.Text(6, change.undoOf);
        return insert.Step("record a change") == SQLITE_DONE;
      },
      true);
}

int TarnJournal::AddPlace(const std::string& task, const TarnJournalPlace& place) {
  const int64_t seq = ChangeSeq(task);
  if (seq < 0) return -1;
  std::vector<TarnJournalPlace> known = Places(task);
  for (size_t i = 0; i < known.size(); ++i) {
    if (known[i].share == place.share && known[i].root == place.root) return static_cast<int>(i);
  }
  const bool ok = Transaction(
      [&] {
        BoundStatement insert(db_.get(), kInsertPlace);
        insert.Int(1, seq).Text(2, place.share);
        BindBytes(insert, 3, place.root);
        return insert.Step("record a place") == SQLITE_DONE;
      },
      false);
  return ok ? static_cast<int>(known.size()) : -1;
}

bool TarnJournal::AddEntries(const std::string& task, const std::vector<TarnJournalEntry>& entries,
                             const std::vector<TarnJournalCorrection>& corrections, int64_t* firstN) {
  const int64_t seq = ChangeSeq(task);
  if (seq < 0) return false;
  return Transaction(
      [&] {
        int64_t n = 0;
        {
          // Numbered inside the write lock, so writers of one change never
          // share a number and numbers follow the order of the commits.
          BoundStatement last(db_.get(), kLastEntry);
          last.Int(1, seq);
          if (last.Step("number the entries") != SQLITE_ROW) return false;
          if (sqlite3_column_type(last.get(), 0) != SQLITE_NULL) n = sqlite3_column_int64(last.get(), 0) + 1;
        }
        if (firstN != nullptr) *firstN = n;
        // One statement for the whole batch, its path bound in place: the
        // rows' cost is SQLite's own, not a lookup and a copy per row.
        BoundStatement insert(db_.get(), kInsertEntry);
        sqlite3_stmt* const row = insert.get();
        if (row == nullptr && !entries.empty()) return false;
        insert.Int(1, seq);
        for (const TarnJournalEntry& e : entries) {
          sqlite3_bind_int64(row, 2, n++);
          sqlite3_bind_int64(row, 3, static_cast<int64_t>(e.device));
          sqlite3_bind_int64(row, 4, static_cast<int64_t>(e.inode));
          sqlite3_bind_int(row, 5, e.place);
          sqlite3_bind_blob(row, 6, e.path.data(), static_cast<int>(e.path.size()), SQLITE_STATIC);
          const uint32_t numbers[] = {e.uid, e.gid, e.mode, e.newUid, e.newGid, e.newMode};
          for (int i = 0; i < 6; ++i) sqlite3_bind_int64(row, 7 + i, numbers[i]);
          if (insert.Step("record an entry") != SQLITE_DONE) return false;
          sqlite3_reset(row);
        }
        for (const TarnJournalCorrection& c : corrections) {
          BoundStatement correct(db_.get(), kCorrect);
          correct.Int(1, seq).Int(2, c.n).Int(3, c.uid).Int(4, c.gid).Int(5, c.mode);
          if (correct.Step("correct an entry") != SQLITE_DONE) return false;
        }
        BoundStatement count(db_.get(), kCountEntries);
        count.Int(1, seq).Int(2, static_cast<int64_t>(entries.size()));
        return count.Step("count the entries") == SQLITE_DONE;
      },
      false);
}

bool TarnJournal::EndChange(const std::string& task) {
  return Transaction(
      [&] {
        BoundStatement end(db_.get(), kEnd);
        end.Text(1, task);
        return end.Step("end a change") == SQLITE_DONE;
      },
      false);
}

bool TarnJournal::MarkUndone(const std::string& task, const std::string& undoTask) {
  return Transaction(
      [&] {
        BoundStatement mark(db_.get(), kUndone);
        mark.Text(1, task).Text(2, undoTask);
        return mark.Step("mark a change undone") == SQLITE_DONE;
      },
      true);
}

bool TarnJournal::FindChange(const std::string& task, TarnJournalChange* change) {
  if (db_->Handle() == nullptr) return false;
  BoundStatement find(db_.get(), kFindChange);
  find.Text(1, task);
  if (find.Step("find a change") != SQLITE_ROW) return false;
  *change = ChangeFromRow(find);
  return true;
}

std::vector<TarnJournalPlace> TarnJournal::Places(const std::string& task) {
  std::vector<TarnJournalPlace> places;
  const int64_t seq = ChangeSeq(task);
  if (seq < 0) return places;
  BoundStatement list(db_.get(), kPlaces);
  list.Int(1, seq);
  while (list.Step("list the places") == SQLITE_ROW) {
    places.push_back({list.ColumnText(0), ColumnBytes(list.get(), 1)});
  }
  return places;
}

std::vector<TarnJournalChange> TarnJournal::Recent(int limit) {
  std::vector<TarnJournalChange> changes;
  if (db_->Handle() == nullptr) return changes;
  BoundStatement list(db_.get(), kRecent);
  list.Int(1, limit);
  while (list.Step("list the changes") == SQLITE_ROW) changes.push_back(ChangeFromRow(list));
  return changes;
}

bool TarnJournal::ForEachEntryNewestFirst(const std::string& task,
                                          const std::function<bool(int64_t n, const TarnJournalEntry&)>& visit) {
  const int64_t seq = ChangeSeq(task);
  if (seq < 0) return false;
  int64_t below = INT64_MAX;
  for (;;) {
    // A page at a time, and no statement open while visit works: visit may
    // write to this journal (an undo records its own change here).
    std::vector<std::pair<int64_t, TarnJournalEntry>> page;
    {
      BoundStatement rows(db_.get(), kEntriesBefore);
      rows.Int(1, seq).Int(2, below);
      int rc;
      while ((rc = rows.Step("read the entries")) == SQLITE_ROW) {
        sqlite3_stmt* s = rows.get();
        TarnJournalEntry e;
        const int64_t n = sqlite3_column_int64(s, 0);
        e.device = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
        e.inode = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
        e.place = sqlite3_column_int(s, 3);
        e.path = ColumnBytes(s, 4);
        e.uid = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
        e.gid = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
        e.mode = static_cast<uint32_t>(sqlite3_column_int64(s, 7));
        e.newUid = static_cast<uint32_t>(sqlite3_column_int64(s, 8));
        e.newGid = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
        e.newMode = static_cast<uint32_t>(sqlite3_column_int64(s, 10));
        page.emplace_back(n, std::move(e));
      }
      if (rc != SQLITE_DONE) return false;
    }
    if (page.empty()) return true;
    for (const auto& row : page) {
      if (!visit(row.first, row.second)) return true;
    }
    below = page.back().first;
    if (static_cast<int>(page.size()) < kPage) return true;
  }
}
