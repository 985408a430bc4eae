// The threads of an undo: the first pass, on the request's own thread, that
// opens again the folders a change shut, and the workers that share the
// change's entry files out, each with a table of descriptors of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ondel/journal_batch.h"
#include "ondel/undo_worker.h"
#include "tarn/journal.h"

namespace Ondel {

// Such folders are given back first, on this thread, the least deep first,
// so a folder before every folder below it, whatever order the change made
// them in; then the other entries are shared among the workers. At most
// kWayFoldersKept are held for it (a tree of nothing but shut folders);
// folders beyond that are left to the workers, where what they shut may
// fail to be reached, and is counted as failed.
constexpr size_t kWayFoldersKept = 50000;
// Every entry of a change (TarnJournal::ForEachEntryNewestFirst); false when
// the journal could not be read.
using UndoVisit = std::function<bool(const std::function<bool(const TarnJournalEntry&)>&)>;
// The first kWayFoldersKept entries that UndoOpensTheWay, in the journal's
// order; *read false when the journal could not be read.
std::vector<TarnJournalEntry> UndoWayFolders(const UndoVisit& visit, bool administrator, bool* read);
bool UndoOpenTheWay(UndoSetting& setting, const UndoVisit& visit, const std::vector<int>& roots, JournalBatch* batch,
                    UndoCounts& counts);

// The entries of files (a change's entry files, one per writer), every
// file read the newest entry first by one of up to `workers` workers; the
// entries UndoOpensTheWay are left out where UndoOpenTheWay gave them back
// (setting.opened). With one worker it is this thread, journaling in batch
// (the undo's journal, or null). With more, each is a thread with a table
// of descriptors of its own (opening and closing a handle for every entry
// would otherwise wait on the one table's lock), journaling in a batch of
// its own made here, while this thread writes the progress and the kept
// log lines until they end. False when a file could not be read.
//
// What such a worker may touch is what it opens and closes itself, and
// what was open before it started: its batch's entry file and connection,
// the notification socket, the places' roots. Its log lines wait for this
// thread (TarnLogKeepInThisThread).
bool UndoInWorkers(UndoSetting& setting, const std::vector<std::string>& files, unsigned int workers,
                   const std::vector<int>& roots, JournalBatch* batch, UndoCounts& counts);

}  // namespace Ondel
