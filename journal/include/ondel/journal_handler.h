// "TARN.Ondel.Journal": "list", the login user's journaled changes, and
// "undo", a finished or stopped change put back. An undo is a task in the
// same store as "set", followed by "status" and "stop" of
// "TARN.Ondel.Property", made by the same engine (so with the same identity
// rules, handles and set-id care) and journaled like any change.
#pragma once

#include <string>

#include "ondel/module_errors.h"
#include "ondel/property_handler.h"
#include "tarn/journal.h"

namespace Ondel {

class OndelJournalHandler : public OndelPropertyHandler {
 public:
  using OndelPropertyHandler::OndelPropertyHandler;
  void Process() override;

 private:
  // The undo as a background task's work (journal_undo.cpp).
  class UndoWork;
  void HandleList();
  void HandleUndo();
  // The change named by "taskid", checked to be one that may be undone
  // now; false with the error set.
  bool FindUndoable();
  // The undo's journal record: the change's folders and items, and which
  // change it undoes.
  TarnJournalChange UndoRecord(const VRK::Task& task) const;
  // In the child: every entry put back, the journal ended, the change
  // marked undone when all went back; work's "result".
  bool Undo(Json::Value& work);
  // Every journaled entry of the change: restored, or counted as skipped
  // or failed, into work; with dryRun only counted.
  bool UndoEntries(Json::Value& work, bool dryRun);

  TarnJournalChange change_;
};

// {"batches", "entries"} of a change's journal that do not read, or null
// when all of it reads (replies then carry no such member).
Json::Value UnreadableOf(const TarnJournalChange& change);

}  // namespace Ondel
