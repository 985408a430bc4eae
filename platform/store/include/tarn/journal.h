// The journal of changes: for every "set" (and every undo), one record of
// the change and one row per entry it was about to change, with the entry's
// identity, its owner, group and mode before and what the change leaves.
//
// Per user, in <state_dir>/tasks/<uid>/ beside the task store and guarded
// by the same folder checks (reached only under that user's identity, in a
// folder nobody else may enter): the changes and their places in an SQLite
// database, journal.db, and each change's entries in append-only files,
// journal-<seq>.<k>, one per writer. Entries are written ahead of the
// changes they describe, a batch per write(2), so a change killed at any
// moment leaves a journal that covers all it did.
//
// Each TarnJournal object has a connection and an entry file of its own: a
// worker that owns one shares no lock with the others; objects are not
// shared between threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SqliteConnection;
namespace TarnJournalFiles {
class EntryWriter;
}

// A change as the journal knows it. Texts of JSON are kept as given.
struct TarnJournalChange {
  std::string task;     // the task id of the change
  int64_t started = 0;  // seconds since the epoch
  std::string folders;  // JSON: the request's folders
  std::string items;    // JSON: the request's items
  std::string asked;    // JSON: what was asked (owner, group, mode, switches)
  std::string undoOf;   // for an undo: the task id of the change it undoes
  // Read back only:
  int64_t entries = 0;   // entries that read
  std::string undoneBy;  // the task id of the undo that put it back, or ""
  bool ended = false;    // the change's own process recorded its end
  // Batches of its entry files that do not read (damaged, cut short, a file
  // gone), and the entries they held as far as is known: what the change
  // recorded it wrote when it ended, or else what the batches' headers
  // still tell. For a change that did not end, a batch cut short at the end
  // of a file is what a writer killed in its write leaves, and not counted:
  // its changes were never made.
  int64_t unreadableBatches = 0;
  int64_t unreadableEntries = 0;
};

// One entry about to change. place says below which share root path lies:
// an index into the places the change recorded (TarnJournal::AddPlace).
struct TarnJournalEntry {
  uint64_t device = 0;
  uint64_t inode = 0;
  int place = 0;
  std::string path;                              // bytes below the share's root; "" is the root itself
  uint32_t uid = 0, gid = 0, mode = 0;           // before (mode with the file type)
  uint32_t newUid = 0, newGid = 0, newMode = 0;  // what the change leaves
};

// What an entry really is after its change, when that differs from what
// its row says (a failed or partial change, bits the kernel cleared).
struct TarnJournalCorrection {
  int64_t n = 0;
  uint32_t uid = 0, gid = 0, mode = 0;
};

// A share root a change worked beneath: its request form ("/NAME") and the
// real root it had then.
struct TarnJournalPlace {
  std::string share;
  std::string root;
};

// How long and how large: oldest changes are dropped first.
struct TarnJournalLimits {
  int64_t keepSeconds = 30 * 86400;
  int64_t maxBytes = 64LL << 20;
};

// tarn.conf: journal (yes/no), journal_days, journal_max_mb.
bool TarnJournalEnabled();
TarnJournalLimits TarnJournalConfiguredLimits();

class TarnJournal {
 public:
  explicit TarnJournal(uid_t uid);
  ~TarnJournal();
  TarnJournal(const TarnJournal&) = delete;
  TarnJournal& operator=(const TarnJournal&) = delete;

  // Records a change about to start, synced, after dropping what the limits
  // no longer keep (and, on a full disk, the oldest changes until it fits),
  // and keeps a little room aside for the end of a change that fills the
  // disk (journal.room). False when it could not be stored (NoSpace() says
  // whether the disk was full); the change must not start then. For an
  // undo, undoRunning tells whether the task of an earlier undo of the
  // same change that has not ended still runs: if one does, nothing is
  // recorded and RunningUndo() names it.
  bool BeginChange(const TarnJournalChange& change, const TarnJournalLimits& limits,
                   const std::function<bool(const std::string& undoTask)>& undoRunning = nullptr);
  const std::string& RunningUndo() const { return runningUndo_; }
  // The index of place within the change's places, added when new; -1 on
  // failure.
  int AddPlace(const std::string& task, const TarnJournalPlace& place);
  // One batch in one write(2) to this object's entry file: the rows, and
  // corrections of rows this object wrote in earlier batches. firstN: the
  // number of the first row within this object's file. False when nothing
  // of the batch was stored. A full disk is met by dropping the oldest
  // changes (MakeRoom) and writing again; when nothing is left to drop, the
  // room kept aside for it (BeginChange keeps some) is given back, so that
  // the change can still record how it ended, and no later batch of this
  // process is written.
  bool AddEntries(const std::string& task, const std::vector<TarnJournalEntry>& entries,
                  const std::vector<TarnJournalCorrection>& corrections, int64_t* firstN);
  // This object's entry file for the change, made now rather than at the
  // first AddEntries: by the thread whose descriptors it is to be among.
  bool OpenEntryFile(const std::string& task);
  // Opens the connection and finds the change: what a worker's object
  // does on the thread that makes it, before it is handed to its own.
  bool Ready(const std::string& task) { return ChangeSeq(task) >= 0; }
  // The change's process recorded its end, and what its entry files hold
  // then (so that a reader can tell what went missing since).
  bool EndChange(const std::string& task);
  bool MarkUndone(const std::string& task, const std::string& undoTask);

  bool FindChange(const std::string& task, TarnJournalChange* change);
  std::vector<TarnJournalPlace> Places(const std::string& task);
  // The most recent changes first.
  std::vector<TarnJournalChange> Recent(int limit);
  // Every entry of the change, the last written first (a folder's row comes
  // after those of its contents, so this reaches a folder before what it
  // holds), read a batch at a time; n is its number within its writer's
  // file. A batch cut short (a writer killed in its write) is not read.
  // visit returns false to stop.
  bool ForEachEntryNewestFirst(const std::string& task,
                               const std::function<bool(int64_t n, const TarnJournalEntry&)>& visit);
  // The change's entry files, one per writer, by full path and in no
  // order: what an undo hands to its workers, one file each at a time.
  // Empty when the change is unknown.
  std::vector<std::string> EntryFiles(const std::string& task);

  bool NoSpace() const;

  // Drops what the limits no longer keep, as BeginChange does first: what a
  // request that is about to change something runs before it writes the
  // task store, so that a journal over smaller limits than it was kept to,
  // or one that filled its disk, gives its room back before anything else
  // needs it. kept: as BeginChange's undoOf. False when the journal could
  // not be read or written.
  bool Trim(const TarnJournalLimits& limits, const std::string& kept);
  // The oldest change that may be dropped (not running, not `kept`, not
  // one an undo undoes), dropped whatever the limits, its entry files
  // first (their room comes back even when the database cannot grow):
  // what a write that met a full disk does before it tries again. False
  // when there was none, or nothing could be freed.
  bool MakeRoom(const std::string& kept);

 private:
  // Drops the oldest changes (MakeRoom) while the journal's disk has less
  // than a MiB free: what a change starting or ending leaves for the task
  // store.
  void KeepFreeRoom(const std::string& kept);
  int64_t ChangeSeq(const std::string& task);
  // Drops the oldest changes past the keeping time or the size, but never
  // kept (the change an undo undoes) nor one still running.
  bool Prune(const TarnJournalLimits& limits, int64_t now, const std::string& kept, std::vector<int64_t>* dropped);
  bool Transaction(const std::function<bool()>& body, bool synced);

  std::string folder_;
  std::unique_ptr<SqliteConnection> db_;
  std::unique_ptr<TarnJournalFiles::EntryWriter> writer_;
  std::string seqTask_;
  int64_t seq_ = -1;
  std::string runningUndo_;
};

// The journal's file for uid (it may not exist yet).
std::string TarnJournalFile(uid_t uid);

// The entries of one file of TarnJournal::EntryFiles, the last written
// first, as ForEachEntryNewestFirst reads them (corrections applied, a
// batch cut short not read). It reads the file alone and no database, so
// threads may each read a file of their own at once. False when the file
// could not be read.
bool TarnJournalVisitEntryFile(const std::string& file,
                               const std::function<bool(int64_t n, const TarnJournalEntry&)>& visit);
