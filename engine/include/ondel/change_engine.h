// The change engine of "set": one path (ChangeProperty) and a folder's whole
// tree (DirPropertyRecursiveChange), race-free against other users of the
// share. It acts only through handles (tarn/handle_ops.h); the handler
// supplies what is not a file operation: the stop flag, progress and the
// codes of errors. What it could not do goes into the caller's ChangeReport.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "ondel/change_report.h"
#include "ondel/journal_batch.h"
#include "ondel/property_value.h"
#include "ondel/walk_tally.h"
#include "tarn/handle_ops.h"
#include "tarn/owned_fd.h"

namespace Ondel {

class EntryAction;

class ChangeHooks {
 public:
  virtual ~ChangeHooks() = default;
  virtual bool StopRequested() const = 0;
  // The handler's own error number.
  virtual void SetError(int error) = 0;
  // The reply's code for a file operation on path that failed with errno
  // err; the engine adds it to the change's report.
  virtual int ErrorCode(const char* path, int err) = 0;
  virtual void WriteProgress(const char* path) = 0;
  // Where the entries are counted, or null when nobody counts them.
  virtual WalkTally* Tally() { return nullptr; }
  // The tally's counts are due in the progress (every few hundred entries).
  virtual void WriteCounts() {}
  // Where the changes are journaled ahead of being made, or null: the
  // batch of the worker this engine runs in.
  virtual JournalBatch* Journal() { return nullptr; }
};

class ChangeEngine {
 public:
  // administrator: the requesting user may change others' items and owners.
  // workers: how many threads walk a tree (at least 1; with a journal, each
  // has a batch of its own, made before the threads start). The hooks are
  // called by one thread at a time whatever that number, so they need no
  // lock of their own. The threads are started after the identity switch and
  // carry its credentials and capabilities.
  ChangeEngine(ChangeHooks& hooks, bool administrator, unsigned int workers = 1);
  ~ChangeEngine();

  // Each entry is changed by action (not owned) instead of its mode and
  // owner. Its changes are journaled by whoever acts: the hooks give such
  // an engine no batch.
  void SetEntryAction(EntryAction* action) { action_ = action; }

  // Mode, then owner and group, of what the record's handle reaches; false
  // when a change failed or did not give the mode asked for (the report has
  // its code), or the path is empty. With record.dryRun nothing is written:
  // the decisions are made and counted alone.
  bool ChangeProperty(PropertyValue& record, ChangeReport& report, bool descendant);

  // Everything below the record's folder, depth first, each folder after its
  // contents and the folder itself last; progress every 500 files (500 x W
  // of the whole walk with W workers). Entries on another mount than the
  // folder are neither changed nor entered.
  bool DirPropertyRecursiveChange(PropertyValue& record, ChangeReport& report, unsigned int changed);

  // How many entries DirPropertyRecursiveChange would meet below the
  // record's folder, by the same walk (the same handles, links not followed,
  // other mounts not entered, hidden metadata folders left out), changing
  // and reporting nothing.
  uint64_t CountTree(PropertyValue& record);

  // With a journal: makes the queued changes after storing their rows.
  // False when one of them failed (but for a batch whose entries stand
  // alone, JournalBatch::EntriesStandAlone), or the journal could not be
  // written (then none is made). The walk does this before it enters a folder and
  // before a folder's handle closes; a caller that queues entries of its
  // own (by their own handles) does it before closing them.
  bool FlushJournal();

  // For a caller that runs threads of its own over entries it reaches by
  // handle itself (an undo): ChangeProperty of one entry below a walked
  // item, journaled in batch (the calling thread's own, or null), and the
  // flush of that batch. Several threads may call these at once on one
  // engine; the hooks are still called by one at a time.
  bool ChangeEntry(JournalBatch* batch, PropertyValue& record, ChangeReport& report);
  bool FlushJournal(JournalBatch* batch);
  // The code of err of path added to report, and the path to the progress,
  // through the hooks under the same lock as the engine's own calls; Report
  // gives the code.
  int Report(ChangeReport& report, const char* path, int err);
  void Progress(const char* path);
  // body under that lock: what calls the hooks from outside the engine
  // while its threads run.
  void Locked(const std::function<void()>& body);

 private:
  class PathBuffer;
  class Worker;
  class Pool;
  struct Folder;
  struct Frame;
  struct Target;
  // What became of one entry; every entry is counted once, in Count.
  enum class Entry {
    kNone,
    kChangedFile,
    kChangedFolder,
    kUnchanged,
    kLink,
    kMount,
    kHidden,
    kNotOwned,
    kHardLinked,
    kFailed,
    kItemFailedLater
  };
  // What Change decided to write, for the journal.
  struct Planned {
    bool mode = false;
    uint32_t asked = 0;
    bool owner = false;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  Entry Change(PropertyValue& record, ChangeReport& report, bool descendant, int* code, Planned* planned = nullptr);
  // Change by the entry action (change_engine_action.cpp).
  Entry ChangeByAction(const PropertyValue& record, ChangeReport& report, int fd, const char* name, int* code);
  // One change, journaled in batch when there is one and the change writes
  // (not a preview, not the counting walk): what ChangeProperty, ChangeEntry
  // and each worker's entries go through. handle: the entry's own handle,
  // which record.fd names, kept open with its queued change until that is
  // made.
  bool ChangeIn(JournalBatch* batch, PropertyValue& record, ChangeReport& report, bool descendant,
                TarnOwnedFd* handle = nullptr);
  // The change of one entry behind its journal row (change_engine_journal.cpp).
  bool ChangeJournaled(JournalBatch& batch, PropertyValue& record, ChangeReport& report, bool descendant,
                       bool itemAgain, TarnOwnedFd* handle = nullptr);
  // The walked item's own change after its walk, counted only when it fails.
  void ChangeItemAgain(JournalBatch* batch, PropertyValue& self, ChangeReport& report);
  void Count(Entry entry, const char* path, int code = 0, bool item = false);
  // A folder of owner that a non-administrator's walk could not open or
  // read (err): reported as any such failure is (its error item and its
  // code), but counted and listed as another owner's entry, which no
  // retry by the same user can change. False (nothing done) for any other
  // failure.
  bool LeftForItsOwner(uid_t owner, uid_t acting, const char* path, int err, ChangeReport& report, bool item);
  // Whether the walk is to stop. With several workers it is read from what
  // the last holder of the shared lock saw, or asked when the lock is free:
  // a worker never waits on the others only to ask.
  bool Stopped();
  // Under the shared lock, with several workers: what the hooks say of the
  // stop now, for the others to read without the lock.
  void NoteStop();
  // A file changed (or found right): its path goes to the progress when due.
  void FileDone(Worker& worker, unsigned int& changed, const char* path);
  bool OpenItemFolder(const PropertyValue& record, TarnOwnedFd& fd);
  // The walk of the item's folder open at fd (taken), by all the workers.
  bool WalkItem(int fd, PropertyValue& record, ChangeReport& report, unsigned int changed);
  // A worker's share of the walk: folders others found, until none is left.
  void RunTasks(Worker& worker, ChangeReport& report, bool active);
  static void* WorkerThread(void* start);
  // here: the folder's owner and mode as opened (or, for the item, after its
  // own change).
  bool Walk(Worker& worker, int folderFd, const TarnEntryStatus& here, PropertyValue& folder, ChangeReport& report,
            unsigned int changed, Frame& frame);
  // byHandle: others can rename entries in the folder, so a file is looked
  // at and changed through a handle of its own, never by its name twice.
  void VisitEntry(Worker& worker, int folderFd, const char* name, const PropertyValue& folder, bool byHandle,
                  ChangeReport& report, unsigned int& changed, bool& stop, Frame& frame);
  // Hands the opened subfolder entry to a worker that runs dry; false when
  // none waits (or it lies too deep to share) and this worker walks it.
  bool HandAway(Worker& worker, TarnOwnedFd& sub, const TarnEntryStatus& opened, const PropertyValue& entry,
                unsigned int changed, Frame& frame);
  std::shared_ptr<Folder> NodeOf(Frame& frame);
  // The folder's own change after its contents; self has its handle.
  void FinishFolder(Worker& worker, unsigned int depth, PropertyValue& self, ChangeReport& report);
  // One part of folder (its own listing or a subfolder walked away) is
  // done: the last part finishes the folder, and then perhaps its parent.
  void PartDone(Worker& worker, std::shared_ptr<Folder> folder, ChangeReport& report);
  bool WriteMode(const Target& target, uint32_t mode, const PropertyValue& record, int logLine, ChangeReport& report,
                 int* code);
  bool LeftAsForeignMount(const TarnEntryStatus& status, const char* path, ChangeReport& report);
  // Whether the record's entry is left for its other hard links: only when
  // the change would write it (one already as asked is right whatever its
  // other names). Reports it when write.
  bool LeftForHardLinks(const PropertyValue& record, ChangeReport& report, bool descendant, bool write);

  ChangeHooks& hooks_;
  const bool administrator_;
  WalkTally* const tally_;
  JournalBatch* const journal_;
  const unsigned int workers_;
  // Everything the workers share is changed under this lock: the hooks,
  // the tally and the report.
  std::mutex shared_;
  std::unique_ptr<Pool> pool_;  // while more than one worker walks
  // A worker's journal could not be written: every worker stops.
  std::atomic<bool> journalFailed_{false};
  bool counting_ = false;  // CountTree's walk: entries are counted, nothing else
  uint64_t counted_ = 0;
  std::atomic<uint64_t> filesDone_{0};  // files of the walk, with more than one worker
  TarnEntryStatus item_{};              // where the walked item lies
  // While a tree is walked: its file system keeps every mode bit as
  // written, so only a mode with set-id bits is read back (the walk stays on
  // the item's mount, and so on its file system).
  bool modesKept_ = false;
  std::atomic<bool> stopSeen_{false};  // with several workers: the stop, as last asked
  EntryAction* action_ = nullptr;
};

}  // namespace Ondel
