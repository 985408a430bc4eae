// One thread's share of an undo: journaled entries taken one at a time,
// each reached beneath its share's root by handles of its own, compared
// with what the change left, and given back through the engine, journaled
// in the thread's own batch. The workers of one undo share the engine,
// whose lock serialises the hooks, the tally and the error list; their own
// counts are added up after they end.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ondel/change_engine.h"
#include "ondel/journal_batch.h"
#include "ondel/undo_reach.h"
#include "tarn/journal.h"
#include "tarn/owned_fd.h"

namespace Ondel {

// What an undo counts beside the engine's tally.
struct UndoCounts {
  static constexpr unsigned int kSkippedKept = 1000;

  uint64_t restorable = 0;
  uint64_t changedSince = 0;
  uint64_t alreadyBack = 0;
  uint64_t failed = 0;                         // before the engine: unreachable shares, owners not the user's to give
  uint64_t unchecked = 0;                      // a preview's: below folders the undo would give back first
  uint64_t setIdLeftOut = 0;                   // files put back without their set-id bits (SetIdIsSafe)
  uint64_t notPermitted = 0;                   // a preview's: others' entries a non-administrator leaves
  Json::Value skippedItems{Json::arrayValue};  // the first kSkippedKept of changedSince and setIdLeftOut

  void Add(const UndoCounts& other);
};

// The hooks of an undo's engine: the handler's, but while the workers run
// the task store is written by the thread that started them (Deliver), not
// by whichever worker's entry makes the progress due. A worker has a table
// of descriptors of its own, and the store's connection, were it to open a
// file, would open it for that worker alone. Called, like every hook, under
// the engine's lock.
class UndoRelay : public ChangeHooks {
 public:
  explicit UndoRelay(ChangeHooks& inner) : inner_(inner) {}
  bool StopRequested() const override { return inner_.StopRequested(); }
  void SetError(int error) override { inner_.SetError(error); }
  int ErrorCode(const char* path, int err) override { return inner_.ErrorCode(path, err); }
  WalkTally* Tally() override { return inner_.Tally(); }
  JournalBatch* Journal() override { return inner_.Journal(); }
  void WriteProgress(const char* path) override;
  void WriteCounts() override;

  // Whether progress waits for Deliver; set while no worker runs.
  void Defer(bool defer) { defer_ = defer; }
  // What fell due since the last time, written now (under the engine's lock).
  void Deliver();

 private:
  ChangeHooks& inner_;
  bool defer_ = false;
  bool pathDue_ = false;
  bool countsDue_ = false;
  std::string path_;
};

// What the workers of one undo share: fixed before they start, but for the
// last four, which they count and flag as they go (opened only before).
struct UndoSetting {
  UndoSetting(ChangeEngine& engine_, UndoRelay& relay_, ChangeReport& report_,
              const std::vector<TarnJournalPlace>& places_, const std::vector<int>& placeErrors_,
              const std::vector<int>& journalPlaces_, uid_t self_, bool administrator_, bool dryRun_,
              bool (*stopRequested_)())
      : engine(engine_),
        relay(relay_),
        report(report_),
        places(places_),
        placeErrors(placeErrors_),
        journalPlaces(journalPlaces_),
        self(self_),
        administrator(administrator_),
        dryRun(dryRun_),
        stopRequested(stopRequested_) {}

  ChangeEngine& engine;
  UndoRelay& relay;                             // the engine's hooks
  ChangeReport& report;                         // what failed goes here, only through engine.Report
  const std::vector<TarnJournalPlace>& places;  // the change's share roots
  const std::vector<int>& placeErrors;          // errno of each root that could not be opened, else 0
  const std::vector<int>& journalPlaces;        // each root's place in the undo's own journal
  const uid_t self;                             // the user the undo runs as
  const bool administrator;
  const bool dryRun;
  bool (*const stopRequested)();
  unsigned int workers = 1;
  std::atomic<uint64_t> seen{0};           // entries taken, for the progress
  std::atomic<bool> journalFailed{false};  // a worker's journal could not be written: all stop
  // The folders UndoOpenTheWay gave back (device, inode): left out after.
  std::set<std::pair<uint64_t, uint64_t>> opened;
  // A preview's: the folders the undo would give back first (place, path).
  // What lies below them cannot be reached until then, so it is counted as
  // unchecked, not as failed.
  std::set<std::pair<int, std::string>> shutFolders;
};

// A folder whose search permission the change took away. Below it nothing
// can be reached, by someone who is no administrator (administrators search
// any folder), until it is given back. That is the case of a change made by
// an administrator and undone once they are one no more: every folder of
// the tree may be shut, the item first (it is changed before its walk).
bool UndoOpensTheWay(const TarnJournalEntry& entry, bool administrator);

// Whether a file's set-id bits may go back with the rest of its recorded
// mode. Not when someone other than the owner it gets back (or root) could
// have written it while it was as the change left it, without those bits:
// its new owner, or, with write bits for them, its group or everyone. What
// would then run with the old owner's or group's rights may be their
// program. Folders always may: their set-group-id bit runs nothing.
bool SetIdIsSafe(const TarnJournalEntry& entry);

class UndoWorker {
 public:
  // roots: a handle of each place's root (-1 where the setting's
  // placeErrors says why not), of which the worker takes copies of its own,
  // made on the calling thread; batch: its journal batch, or null.
  UndoWorker(UndoSetting& setting, const std::vector<int>& roots, JournalBatch* batch);

  // One entry: given back, or counted as skipped or failed. False when the
  // undo must end (a stop asked for, a journal that failed).
  bool Undo(const TarnJournalEntry& entry);
  // The changes still queued, made after their rows are stored; false when
  // the journal failed.
  bool Finish();
  const UndoCounts& counts() const { return counts_; }

 private:
  // code: the number of a reason that has one (kErrorHardLinked), else 0.
  void Skip(const std::string& shownPath, const char* why, int code = 0);
  void List(const std::string& shownPath, const char* why, int code = 0);
  bool BelowAShutFolder(const TarnJournalEntry& entry) const;
  void Fail(const std::string& shownPath, int err);

  UndoSetting& setting_;
  JournalBatch* const batch_;
  std::vector<std::unique_ptr<UndoReach>> reaches_;
  std::vector<TarnOwnedFd> held_;  // the handles of the queued changes, until they are made
  UndoCounts counts_;
};

}  // namespace Ondel
