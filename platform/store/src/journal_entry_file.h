// The entries of a journaled change, kept beside the journal's database as
// append-only files: one per writer (a walk worker's TarnJournal object),
// <folder>/journal-<seq>.<k>. A database row per entry cost more than the
// change itself; a file costs one write(2) per batch.
//
// A file is a run of batches, each written whole by one write(2) before the
// batch's changes are made:
//   header (32 bytes): magic, entry count, correction count, body bytes,
//                      stamp, check
//   body: per entry a fixed 48-byte record and its path's bytes, then the
//         corrections (24 bytes each) of entries of earlier batches
// The stamp orders batches across a change's files: taken from one counter
// of the process before the write, so a batch written after another's
// changes were made has the larger stamp. The check covers header and body;
// a batch cut short (a writer killed in its write(2), a full disk) or not
// matching its check is not read, and readers look for the next batch that
// does after it (Survey counts what they stepped over).
//
// Durability: a write(2) that returned is in the page cache, which outlives
// a killed process, as the database's commits in WAL with
// synchronous=NORMAL do. A power loss may lose the last batches written
// before it (the changes they describe may be lost with them or not); what
// survives is read up to the first incomplete batch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tarn/journal.h"

namespace TarnJournalFiles {

class EntryWriter {
 public:
  EntryWriter() = default;
  ~EntryWriter();
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  // One batch with one write(2), its file made on the first (mode 0600,
  // never through a link). firstN: the number of the batch's first entry
  // within this writer's file. False when nothing of it is on record; the
  // file is cut back to where it was.
  bool Append(const std::string& folder, int64_t seq, const std::vector<TarnJournalEntry>& entries,
              const std::vector<TarnJournalCorrection>& corrections, int64_t* firstN);
  // The writer's file made now (Append makes it on the first batch).
  bool Prepare(const std::string& folder, int64_t seq) { return Open(folder, seq); }
  // errno of the last failure, 0 if none.
  int Error() const { return error_; }

 private:
  bool Open(const std::string& folder, int64_t seq);

  int fd_ = -1;
  int64_t seq_ = -1;
  int64_t written_ = 0;  // entries in the file
  off_t size_ = 0;
  int error_ = 0;
  std::string buffer_;
};

// The change's files, by name within folder, in no order.
std::vector<std::string> EntryFiles(const std::string& folder, int64_t seq);
// Batches and entries the change's files hold whole, checks unread: what
// its writers put on record, taken when it ends.
void CountWholeBatches(const std::string& folder, int64_t seq, int64_t* batches, int64_t* entries);

// What a change's files hold, every batch's check read.
struct FileSurvey {
  int64_t batches = 0, entries = 0;  // read whole
  // Stretches that do not read, with a batch that does after them (damage),
  // and at the end of a file (damage, or a writer killed in its write):
  // a batch per header that still tells its length (and its entries), one
  // for the rest. A file that cannot be opened is one batch at its end.
  int64_t damagedBatches = 0, damagedEntries = 0;
  int64_t tailBatches = 0, tailEntries = 0;
};
FileSurvey Survey(const std::string& folder, int64_t seq);
// Bytes of every entry file in folder, by change.
std::map<int64_t, int64_t> EntryFileBytes(const std::string& folder);
void RemoveEntryFiles(const std::string& folder, int64_t seq);
// Every entry file in folder renamed to <aside>.<its name>: the files of a
// damaged database moved aside, out of reach of the new one's numbers.
void MoveEntryFilesAside(const std::string& folder, const std::string& aside);

// The room kept aside in folder (journal.room, kRoomBytes), made when
// missing and there is room for it.
const off_t kRoomBytes = 512 << 10;
void KeepRoom(const std::string& folder);
// Removes it, for the end of a change that met a full disk: from then on
// no batch of this process is written (Append fails with ENOSPC), so that
// the room goes to recording how the change ended.
void GiveRoomBack(const std::string& folder);
bool RoomGivenBack();

using EntryVisit = std::function<bool(int64_t n, const TarnJournalEntry&)>;
// Every entry on record of the given files of the change, the last written
// first (by stamp across files, by place within a batch), corrections
// applied; n is the entry's number within its file (-1 after damage that
// hides how many entries came before). A batch that does not read is
// stepped over. visit returns false to stop. False when a file could not
// be opened.
bool VisitNewestFirst(const std::string& folder, const std::vector<std::string>& files, const EntryVisit& visit);

}  // namespace TarnJournalFiles
