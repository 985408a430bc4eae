// The write-ahead journal of one worker of a change: the engine queues each
// entry it is about to change here, with the row that records it, and makes
// the queued changes only after Commit() has stored their rows. A worker
// owns its batch (and through it a connection and an entry file of its
// own); nothing in it is shared, so workers of one change each hold one and
// never wait on each other to commit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ondel/change_report.h"
#include "ondel/property_value.h"
#include "tarn/journal.h"
#include "tarn/owned_fd.h"

#include "ondel/module_errors.h"

namespace Ondel {

class JournalBatch {
 public:
  // Rows queued before they are committed together (one write of a few
  // KiB): enough that a commit's cost spreads thin, few enough that the
  // entries looked up for the batch's rows are still in the processor's
  // caches when the batch's changes look them up again (bench/journal has
  // the figures), and a killed child leaves at most this many journaled
  // entries it never got to.
  static constexpr size_t kCapacity = 128;

  // The journal of uid, for the change recorded under task (its change
  // record already begun, TarnJournal::BeginChange).
  JournalBatch(uid_t uid, std::string task);

  // A batch of the same change and place for another worker, with a
  // connection of its own, opened here: on the thread that makes it, since
  // the store's registry of connections is not for several threads. Null
  // when it could not be opened.
  std::unique_ptr<JournalBatch> Sibling() const;

  // The batch's entry file made now, on the calling thread (it is made at
  // the first commit otherwise). False when it could not be made.
  bool OpenEntryFile() { return journal_.OpenEntryFile(task_); }

  // The share the entries that follow lie in: its request form and real
  // root. False when the journal could not record it.
  bool SetPlace(const std::string& share, const std::string& root);
  // The place SetPlace gave (-1 before any), and a place some batch of the
  // same change set already taken as it is: how a worker's batch learns it
  // without asking the store from the worker's thread.
  int Place() const { return place_; }
  void UsePlace(int place, const std::string& root) {
    place_ = place;
    root_ = root;
  }

  // One entry about to change, as the record describes it before the
  // change, and what the change leaves (exact: the kernel will not clear
  // bits on its own, so the row needs no read-back after the change).
  struct Queued {
    PropertyValue record;  // path, name: pointing into the strings below
    std::string path;
    std::string name;
    TarnOwnedFd handle;  // the entry's own, when record.fd is one: open until its change is made
    ChangeReport* report = nullptr;
    bool descendant = false;
    bool itemAgain = false;  // the walked item's own change after its walk
    bool exact = true;
    size_t row = 0;
  };
  void Queue(const PropertyValue& record, ChangeReport& report, bool descendant, bool itemAgain, uint32_t newUid,
             uint32_t newGid, uint32_t newMode, bool exact, TarnOwnedFd* handle = nullptr);
  bool Full() const { return queued_.size() >= kCapacity; }
  bool Empty() const { return queued_.empty(); }

  // Stores every queued row, and the corrections of rows committed
  // earlier, in one write(2) to the worker's entry file. False when nothing was stored: then none
  // of the queued changes may be made, and Failed() stays true.
  bool Commit();
  std::vector<Queued>& queued() { return queued_; }
  // What an entry of the committed batch really is after its change, for
  // the next commit.
  void Correct(const Queued& entry, uint32_t uid, uint32_t gid, uint32_t mode);
  void Clear() { queued_.clear(); }
  // Stores the corrections still pending (a worker's batch at the end of
  // its walk).
  bool Finish();
  // Finish(), and the change's end.
  bool End();

  // An undo's batch holds entries of many folders, each restored on its
  // own: one that fails does not end the others, as it ends the rest of
  // its folder in a change's walk.
  void EntriesStandAlone() { standAlone_ = true; }
  bool StandAlone() const { return standAlone_; }

  bool Failed() const { return failed_; }
  // Another worker's batch failed: this change's journal is incomplete.
  void MarkFailed() { failed_ = true; }
  bool NoSpace() const { return journal_.NoSpace(); }

 private:
  uid_t uid_;
  TarnJournal journal_;
  std::string task_;
  int place_ = -1;
  std::string root_;
  std::vector<Queued> queued_;
  std::vector<TarnJournalEntry> rows_;
  std::vector<TarnJournalCorrection> corrections_;
  int64_t firstN_ = 0;
  bool failed_ = false;
  bool standAlone_ = false;
};

}  // namespace Ondel
