#include <sqlite3.h>
#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "journal_entry_file.h"
#include "sqlite_connection.h"
#include "tarn/conf.h"
#include "tarn/error.h"
#include "tarn/journal.h"
#include "tarn/log.h"
#include "tarn/task.h"

namespace {

const char kDatabaseName[] = "journal.db";

// Seconds a change that has not ended is kept at least, whatever
// journal_days says: the record cannot tell a change still running from
// one whose process was killed, and a day is far beyond any walk.
const int64_t kShortestKeepingOfARunningChange = 86400;

// Bytes a change leaves free on the journal's disk when it starts and ends,
// dropping the oldest changes where there is less: the task store's
// records of what runs and how it ended need room beside the journal.
const int64_t kFreeRoomKept = 1 << 20;

// The change-level records. A change's entries are in files of their own
// (journal_entry_file.h); "entries" of a change is kept for databases of
// earlier versions and no longer written.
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
    // What a change's entry files held whole when it ended.
    "CREATE TABLE IF NOT EXISTS written("
    "  change INTEGER PRIMARY KEY,"
    "  batches INTEGER NOT NULL,"
    "  entries INTEGER NOT NULL);";

enum Statement {
  kInsertChange,
  kFindSeq,
  kFindChange,
  kRecent,
  kEnd,
  kUndone,
  kOldest,
  kDeletePlaces,
  kDeleteChange,
  kPlaces,
  kInsertPlace,
  kAllSeqs,
  kWritten,
  kDeleteWritten,
  kOpenUndos,
  kStatementCount,
};

const char* const kStatementText[kStatementCount] = {
    "INSERT INTO changes(task, started, folders, items, asked, undo_of) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "SELECT seq FROM changes WHERE task = ?1",
    "SELECT task, started, folders, items, asked, undo_of, undone_by, ended, seq, written.batches, written.entries "
    "FROM changes "
    "LEFT JOIN written ON written.change = seq WHERE task = ?1",
    "SELECT task, started, folders, items, asked, undo_of, undone_by, ended, seq, written.batches, written.entries "
    "FROM changes "
    "LEFT JOIN written ON written.change = seq ORDER BY seq DESC LIMIT ?1",
    "UPDATE changes SET ended = 1 WHERE task = ?1",
    "UPDATE changes SET undone_by = ?2 WHERE task = ?1",
    // A change still running, the one an undo about to start undoes (?1),
    // and one an undo still running undoes are not made room from: their
    // entry files are still written or read. One that never ended (its
    // process was killed) goes once it started before ?2, the keeping time
    // but at least a day ago, so that a short keeping time never takes a
    // change whose task still runs.
    "SELECT seq, started FROM changes WHERE task <> ?1 AND (ended = 1 OR started < ?2) AND task NOT IN "
    "(SELECT undo_of FROM changes WHERE ended = 0 AND started >= ?2) ORDER BY seq LIMIT 1",
    "DELETE FROM places WHERE change = ?1",
    "DELETE FROM changes WHERE seq = ?1",
    "SELECT share, root FROM places WHERE change = ?1 ORDER BY n",
    "INSERT INTO places(change, n, share, root) SELECT ?1, coalesce(max(n) + 1, 0), ?2, ?3 FROM places WHERE change = "
    "?1",
    "SELECT seq FROM changes",
    "INSERT OR REPLACE INTO written(change, batches, entries) VALUES(?1, ?2, ?3)",
    "DELETE FROM written WHERE change = ?1",
    "SELECT task FROM changes WHERE undo_of = ?1 AND ended = 0",
};

// Goes by the stored length, so bytes that are not valid text, a zero byte included, come back
// unchanged. SQLite returns a null pointer for an empty blob, hence the test.
std::string ColumnBytes(sqlite3_stmt* statement, int column) {
  const void* bytes = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so bytes may go away before the statement runs.
// An empty string is bound as an empty blob, not as NULL, which the NOT NULL column root would
// refuse.
void BindBytes(BoundStatement& statement, int index, const std::string& bytes) {
  if (statement.ok()) {
    sqlite3_bind_blob(statement.get(), index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
}

TarnJournalChange ChangeFromRow(const BoundStatement& row, const std::string& folder) {
  TarnJournalChange change;
  change.task = row.ColumnText(0);
  change.started = sqlite3_column_int64(row.get(), 1);
  change.folders = row.ColumnText(2);
  change.items = row.ColumnText(3);
  change.asked = row.ColumnText(4);
  change.undoOf = row.ColumnText(5);
  change.undoneBy = row.ColumnText(6);
  change.ended = sqlite3_column_int64(row.get(), 7) != 0;
  const TarnJournalFiles::FileSurvey survey = TarnJournalFiles::Survey(folder, sqlite3_column_int64(row.get(), 8));
  change.entries = survey.entries;
  change.unreadableBatches = survey.damagedBatches;
  change.unreadableEntries = survey.damagedEntries;
  if (change.ended) {
    change.unreadableBatches += survey.tailBatches;
    change.unreadableEntries += survey.tailEntries;
  }
  if (sqlite3_column_type(row.get(), 9) != SQLITE_NULL) {
    // What it held when it ended is what it should hold: a file cut at a
    // batch's end, or gone, leaves no stretch to count.
    const int64_t batches = sqlite3_column_int64(row.get(), 9) - survey.batches;
    const int64_t entries = sqlite3_column_int64(row.get(), 10) - survey.entries;
    change.unreadableBatches = std::max(batches, survey.damagedBatches);
    change.unreadableEntries = std::max(entries, survey.damagedEntries);
  }
  return change;
}

// Falls back when the key is missing, empty, negative or followed by other characters: "12" gives
// 12, "12d" gives the fallback. 0 is accepted as a value.
int64_t SettingNumber(const char* key, int64_t fallback) {
  const char* text = TarnConf().Info(key, nullptr);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  return (end != nullptr && *end == '\0' && value >= 0) ? value : fallback;
}

}  // namespace

std::string TarnJournalFile(uid_t uid) { return TarnTaskStoreFolder(uid) + "/" + kDatabaseName; }

// Only the exact word "no" turns the journal off; any other value leaves it on.
bool TarnJournalEnabled() { return strcmp(TarnConf().Info("journal", "yes"), "no") != 0; }

TarnJournalLimits TarnJournalConfiguredLimits() {
  TarnJournalLimits limits;
  // Days become seconds and megabytes become bytes: the defaults give 30 * 86400 = 2592000 seconds
  // and 64 << 20 = 67108864 bytes.
  limits.keepSeconds = SettingNumber("journal_days", 30) * 86400;
  limits.maxBytes = SettingNumber("journal_max_mb", 64) << 20;
  return limits;
}

TarnJournal::TarnJournal(uid_t uid) : folder_(TarnTaskStoreFolder(uid)) {
  SqliteConnectionSetup setup = StoreSetup(TarnJournalFile(uid), uid, "journal", kSchema, kStatementText);
  setup.create = true;
  // A damaged journal is moved aside with its entry files, kept for whoever
  // wants to look (one log line says where), and a new one started: kept
  // in place it would refuse every change until someone removed it by hand.
  setup.replaceDamaged = true;
  const std::string folder = folder_;
  setup.movedAside = [folder](const std::string& aside) { TarnJournalFiles::MoveEntryFilesAside(folder, aside); };
  db_.reset(new SqliteConnection(setup));
}

// Defaulted here, where SqliteConnection and EntryWriter are complete types, as the owning
// pointers need to delete them.
TarnJournal::~TarnJournal() = default;

// Space can run out in the database or in the entry files, so both are asked. There is no writer
// until the first OpenEntryFile or AddEntries, and a batch that succeeds sets its error back to 0.
bool TarnJournal::NoSpace() const {
  const int fileError = writer_ ? writer_->Error() : 0;
  return db_->NoSpace() || fileError == ENOSPC || fileError == EDQUOT;
}

bool TarnJournal::Transaction(const std::function<bool()>& body, bool synced) {
  if (db_->Handle() == nullptr) return false;
  if (synced && !db_->Execute("PRAGMA synchronous=FULL")) return false;
  // IMMEDIATE takes the write lock at once, so a body that reads first and then writes, as Prune
  // does, cannot lose the lock to another writer in between.
  bool ok = db_->Execute("BEGIN IMMEDIATE");
  if (ok) ok = body();
  if (ok) ok = db_->Execute("COMMIT");
  // NoSpace() keeps telling why: a rollback that works records nothing.
  if (!ok && !sqlite3_get_autocommit(db_->Handle())) db_->Execute("ROLLBACK");
  if (synced) db_->Execute("PRAGMA synchronous=NORMAL");
  return ok;
}

// Returns -1 when the task has no change or the lookup fails. Only a number that was found is
// remembered, so a task looked up before its BeginChange is found afterwards.
int64_t TarnJournal::ChangeSeq(const std::string& task) {
  if (task == seqTask_ && seq_ >= 0) return seq_;
  BoundStatement find(db_.get(), kFindSeq);
  find.Text(1, task);
  if (find.Step("find a change") != SQLITE_ROW) return -1;
  seqTask_ = task;
  seq_ = sqlite3_column_int64(find.get(), 0);
  return seq_;
}

bool TarnJournal::Prune(const TarnJournalLimits& limits, int64_t now, const std::string& kept,
                        std::vector<int64_t>* dropped) {
  std::map<int64_t, int64_t> fileBytes = TarnJournalFiles::EntryFileBytes(folder_);
  {
    // Files of no change (a process that ended between dropping a change
    // and its files) go as well, and count for nothing.
    std::set<int64_t> known;
    BoundStatement all(db_.get(), kAllSeqs);
    int rc;
    while ((rc = all.Step("list the changes")) == SQLITE_ROW) known.insert(sqlite3_column_int64(all.get(), 0));
    if (rc != SQLITE_DONE) return false;
    for (auto it = fileBytes.begin(); it != fileBytes.end();) {
      if (known.count(it->first) != 0) {
        ++it;
        continue;
      }
      dropped->push_back(it->first);
      it = fileBytes.erase(it);
    }
  }
  int64_t filesTotal = 0;
  for (const auto& change : fileBytes) filesTotal += change.second;
  for (;;) {
    int64_t seq = -1;
    int64_t started = 0;
    {
      BoundStatement oldest(db_.get(), kOldest);
      oldest.Text(1, kept).Int(2, now - std::max(limits.keepSeconds, kShortestKeepingOfARunningChange));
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
      drop = used + filesTotal > limits.maxBytes;
    }
    if (!drop) return true;
    for (int which : {kDeletePlaces, kDeleteWritten, kDeleteChange}) {
      BoundStatement remove(db_.get(), which);
      remove.Int(1, seq);
      if (remove.Step("drop an old change") != SQLITE_DONE) return false;
    }
    dropped->push_back(seq);
    filesTotal -= fileBytes[seq];
    if (seq == seq_) seq_ = -1;
  }
}

bool TarnJournal::Trim(const TarnJournalLimits& limits, const std::string& kept) {
  std::vector<int64_t> dropped;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const auto prune = [&] { return Transaction([&] { return Prune(limits, now, kept, &dropped); }, false); };
  bool ok = prune() || (db_->ReplaceIfDamaged() && prune());
  for (int64_t seq : dropped) TarnJournalFiles::RemoveEntryFiles(folder_, seq);
  // A full disk may leave no room for the deletion's log: the oldest
  // changes' files go first, and the records after.
  while (!ok && NoSpace() && MakeRoom(kept)) {
    dropped.clear();
    ok = prune();
    for (int64_t seq : dropped) TarnJournalFiles::RemoveEntryFiles(folder_, seq);
  }
  if (ok) KeepFreeRoom(kept);
  return ok;
}

void TarnJournal::KeepFreeRoom(const std::string& kept) {
  for (;;) {
    struct statvfs disk;
    if (statvfs(folder_.c_str(), &disk) != 0) return;
    if (static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize >= static_cast<uint64_t>(kFreeRoomKept)) return;
    if (!MakeRoom(kept)) return;
  }
}

bool TarnJournal::MakeRoom(const std::string& kept) {
  if (db_->Handle() == nullptr) return false;
  int64_t seq = -1;
  {
    BoundStatement oldest(db_.get(), kOldest);
    oldest.Text(1, kept).Int(2, static_cast<int64_t>(time(nullptr)) - kShortestKeepingOfARunningChange);
    if (oldest.Step("find the oldest change") != SQLITE_ROW) return false;
    seq = sqlite3_column_int64(oldest.get(), 0);
  }
  const std::map<int64_t, int64_t> bytes = TarnJournalFiles::EntryFileBytes(folder_);
  const auto files = bytes.find(seq);
  const bool freed = files != bytes.end() && files->second > 0;
  TarnJournalFiles::RemoveEntryFiles(folder_, seq);
  const bool dropped = Transaction(
      [&] {
        for (int which : {kDeletePlaces, kDeleteWritten, kDeleteChange}) {
          BoundStatement remove(db_.get(), which);
          remove.Int(1, seq);
          if (remove.Step("drop an old change for room") != SQLITE_DONE) return false;
        }
        return true;
      },
      false);
  if (dropped && seq == seq_) seq_ = -1;
  if (freed || dropped) {
    TarnLog(LOG_WARNING, "journal: the disk of %s is full; dropped change %lld to make room", folder_.c_str(),
            static_cast<long long>(seq));
  }
  return freed || dropped;
}

bool TarnJournal::BeginChange(const TarnJournalChange& change, const TarnJournalLimits& limits,
                              const std::function<bool(const std::string& undoTask)>& undoRunning) {
  runningUndo_.clear();
  const int64_t now = change.started != 0 ? change.started : static_cast<int64_t>(time(nullptr));
  // Dropping old changes is its own transaction: a full disk can still be
  // made room on, and the new record then has its place.
  std::vector<int64_t> dropped;
  const auto prune = [&] { return Transaction([&] { return Prune(limits, now, change.undoOf, &dropped); }, false); };
  // Damage found on the way is moved aside, and the new journal takes the
  // change.
  if (!prune() && !(db_->ReplaceIfDamaged() && prune())) return false;
  // The files go once their changes' records are gone for good.
  for (int64_t seq : dropped) TarnJournalFiles::RemoveEntryFiles(folder_, seq);
  int64_t seq = -1;
  const auto record = [&] {
    return Transaction(
        [&] {
          // Under the write lock: of undos of one change sent at once, the
          // first recorded runs and the others find it.
          if (!change.undoOf.empty() && undoRunning) {
            BoundStatement undos(db_.get(), kOpenUndos);
            undos.Text(1, change.undoOf);
            int rc;
            while ((rc = undos.Step("find the undos of a change")) == SQLITE_ROW) {
              const std::string task = undos.ColumnText(0);
              if (undoRunning(task)) {
                runningUndo_ = task;
                return false;
              }
            }
            if (rc != SQLITE_DONE) return false;
          }
          BoundStatement insert(db_.get(), kInsertChange);
          insert.Text(1, change.task).Int(2, now).Text(3, change.folders).Text(4, change.items).Text(5, change.asked);
          insert.Text(6, change.undoOf);
          if (insert.Step("record a change") != SQLITE_DONE) return false;
          seq = sqlite3_last_insert_rowid(db_->Handle());
          return true;
        },
        true);
  };
  bool ok = record() || (runningUndo_.empty() && db_->ReplaceIfDamaged() && record());
  while (!ok && runningUndo_.empty() && NoSpace() && MakeRoom(change.undoOf)) ok = record();
  // A number is reused once the newest change is dropped: files a process
  // left behind under it are not this change's.
  if (ok) TarnJournalFiles::RemoveEntryFiles(folder_, seq);
  if (ok) {
    KeepFreeRoom(change.undoOf);
    TarnJournalFiles::KeepRoom(folder_);
  }
  return ok;
}

// Returns the place's number within the change, or -1 on failure. A share and root already on
// record give their existing number. Numbers run from 0 without gaps in the order of Places, so
// the size of the known list is the number the insert assigns: with two places known, the new one
// is 2.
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
  if (!writer_) writer_.reset(new TarnJournalFiles::EntryWriter);
  if (writer_->Append(folder_, seq, entries, corrections, firstN)) return true;
  while (NoSpace() && !TarnJournalFiles::RoomGivenBack() && MakeRoom(task)) {
    if (writer_->Append(folder_, seq, entries, corrections, firstN)) return true;
  }
  if (NoSpace()) TarnJournalFiles::GiveRoomBack(folder_);
  return false;
}

bool TarnJournal::OpenEntryFile(const std::string& task) {
  const int64_t seq = ChangeSeq(task);
  if (seq < 0) return false;
  if (!writer_) writer_.reset(new TarnJournalFiles::EntryWriter);
  return writer_->Prepare(folder_, seq);
}

bool TarnJournal::EndChange(const std::string& task) {
  const int64_t seq = ChangeSeq(task);
  int64_t batches = 0, entries = 0;
  if (seq >= 0) TarnJournalFiles::CountWholeBatches(folder_, seq, &batches, &entries);
  const bool ok = Transaction(
      [&] {
        BoundStatement end(db_.get(), kEnd);
        end.Text(1, task);
        if (end.Step("end a change") != SQLITE_DONE) return false;
        if (seq < 0) return true;
        BoundStatement written(db_.get(), kWritten);
        written.Int(1, seq).Int(2, batches).Int(3, entries);
        return written.Step("record what a change wrote") == SQLITE_DONE;
      },
      false);
  if (ok) KeepFreeRoom(task);
  return ok;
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
  db_->ReplaceIfDamaged();
  if (db_->Handle() == nullptr) return false;
  bool found = false;
  {
    BoundStatement find(db_.get(), kFindChange);
    find.Text(1, task);
    if (find.Step("find a change") == SQLITE_ROW) {
      *change = ChangeFromRow(find, folder_);
      found = true;
    }
  }
  // Damage found now is set aside here rather than met by every request.
  db_->ReplaceIfDamaged();
  return found;
}

// Sorted by number, so a place's index in the list is the number AddPlace returned for it.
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
  db_->ReplaceIfDamaged();
  if (db_->Handle() == nullptr) return changes;
  {
    BoundStatement list(db_.get(), kRecent);
    list.Int(1, limit);
    while (list.Step("list the changes") == SQLITE_ROW) changes.push_back(ChangeFromRow(list, folder_));
  }
  db_->ReplaceIfDamaged();
  return changes;
}

bool TarnJournal::ForEachEntryNewestFirst(const std::string& task,
                                          const std::function<bool(int64_t n, const TarnJournalEntry&)>& visit) {
  const int64_t seq = ChangeSeq(task);
  if (seq < 0) return false;
  return TarnJournalFiles::VisitNewestFirst(folder_, TarnJournalFiles::EntryFiles(folder_, seq), visit);
}

std::vector<std::string> TarnJournal::EntryFiles(const std::string& task) {
  std::vector<std::string> files;
  const int64_t seq = ChangeSeq(task);
  if (seq < 0) return files;
  for (const std::string& name : TarnJournalFiles::EntryFiles(folder_, seq)) files.push_back(folder_ + "/" + name);
  return files;
}

bool TarnJournalVisitEntryFile(const std::string& file,
                               const std::function<bool(int64_t n, const TarnJournalEntry&)>& visit) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return TarnJournalFiles::VisitNewestFirst(".", {file}, visit);
  return TarnJournalFiles::VisitNewestFirst(file.substr(0, slash), {file.substr(slash + 1)}, visit);
}
