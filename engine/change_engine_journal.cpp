// The engine's changes behind a write-ahead journal: an entry about to
// change is queued with its row (what it is and what it will be), and the
// queued changes are made only once their rows are committed, so a process
// killed at any moment has journaled every change it made. Entries that
// need no write are neither journaled nor queued.
#include <sys/stat.h>

#include <cerrno>

#include "change_engine_worker.h"
#include "ondel/change_engine.h"
#include "ondel/log_lines.h"
#include "tarn/log.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";
const uint32_t kSetIdBits = S_ISUID | S_ISGID;

}  // namespace

bool ChangeEngine::ChangeJournaled(JournalBatch& batch, PropertyValue& record, ChangeReport& report, bool descendant,
                                   bool itemAgain, TarnOwnedFd* handle) {
  // The same decisions, made first without writing.
  PropertyValue probe = record;
  probe.dryRun = true;
  Planned planned;
  int code = 0;
  const Entry decided = Change(probe, report, descendant, &code, &planned);
  if (decided != Entry::kChangedFile && decided != Entry::kChangedFolder) {
    // Nothing to write (or nothing that can be): as without a journal.
    const Entry entry = Change(record, report, descendant, &code);
    if (itemAgain) {
      if (entry == Entry::kFailed) Count(Entry::kItemFailedLater, record.path, code);
    } else {
      Count(entry, record.path, code, !descendant);
    }
    return entry != Entry::kFailed && entry != Entry::kNone;
  }
  const uint32_t type = record.currentMode & S_IFMT;
  const uint32_t mode = planned.mode ? (type | (planned.asked & 07777)) : record.currentMode;
  const uid_t uid = planned.owner ? planned.uid : record.currentUid;
  const gid_t gid = planned.owner ? planned.gid : record.currentGid;
  // chown of a non-folder with set-id bits: what the kernel keeps is read
  // back after the change rather than foreseen.
  const bool exact = !(planned.owner && !S_ISDIR(type) && (mode & kSetIdBits) != 0);
  batch.Queue(record, report, descendant, itemAgain, uid, gid, mode, exact, handle);
  record.currentMode = probe.currentMode;  // the nine-part form's applied mode
  if (!descendant || itemAgain || batch.Full()) return FlushJournal(&batch);
  return true;
}

void ChangeEngine::ChangeItemAgain(JournalBatch* batch, PropertyValue& self, ChangeReport& report) {
  if (batch != nullptr && !self.dryRun && !counting_) {
    // The status taken before the item's first change is stale now: the
    // journal records what the item is, not what it was.
    TarnEntryStatus now{};
    if (TarnStatusAt(self.fd, nullptr, &now) == 0 && now.inode == self.inode) TakeCurrentStatus(&self, now);
    ChangeJournaled(*batch, self, report, true, true);
    return;
  }
  int code = 0;
  if (Change(self, report, true, &code) == Entry::kFailed) Count(Entry::kItemFailedLater, self.path, code);
}

bool ChangeEngine::FlushJournal() { return FlushJournal(journal_); }

bool ChangeEngine::FlushJournal(JournalBatch* batch) {
  if (batch == nullptr || batch->Empty()) return true;
  std::vector<JournalBatch::Queued>& queued = batch->queued();
  if (!batch->Commit()) {
    const int err = batch->NoSpace() ? ENOSPC : EIO;
    for (JournalBatch::Queued& entry : queued) {
      Count(entry.itemAgain ? Entry::kItemFailedLater : Entry::kFailed, entry.record.path,
            Report(*entry.report, entry.record.path, err), !entry.descendant);
    }
    TarnLog(LOG_ERR, "%s:%d The journal could not be written; %zu entries left unchanged", kSource,
            LogLine::kJournalWriteFailed, queued.size());
    {
      std::lock_guard<std::mutex> lock(shared_);
      hooks_.SetError(kErrorJournal);
    }
    journalFailed_.store(true);
    if (pool_ != nullptr) pool_->Stop();
    batch->Clear();
    return false;
  }
  bool ok = true;
  for (JournalBatch::Queued& entry : queued) {
    // A failed entry ends its folder's walk: those queued after it are left
    // as a walk without a journal would have left them.
    if (!ok && !batch->StandAlone()) break;
    int code = 0;
    PropertyValue& record = entry.record;
    const Entry done = Change(record, *entry.report, entry.descendant, &code);
    if (entry.itemAgain) {
      if (done == Entry::kFailed) Count(Entry::kItemFailedLater, record.path, code);
    } else {
      Count(done, record.path, code, !entry.descendant);
    }
    if (done == Entry::kFailed && !entry.itemAgain) ok = false;
    if (done == Entry::kFailed || !entry.exact) {
      const int target = record.fd >= 0 ? record.fd : record.dirFd;
      TarnEntryStatus now{};
      if (TarnStatusAt(target, record.fd >= 0 ? nullptr : record.name, &now) == 0 && now.inode == record.inode) {
        batch->Correct(entry, now.uid, now.gid, now.mode);
      }
    }
  }
  batch->Clear();
  return ok || batch->StandAlone();
}

}  // namespace Ondel
