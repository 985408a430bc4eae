// ChangeProperty: mode, then owner and group, of one path, always through a
// handle, never by resolving the path string again.
#include <sys/stat.h>

#include <cerrno>

#include "change_engine_worker.h"
#include "ondel/change_engine_decisions.h"
#include "ondel/log_lines.h"
#include "ondel/module_errors.h"
#include "tarn/log.h"
#include "tarn/notify.h"

namespace Ondel {

namespace {
const char kSource[] = "TARN.Ondel.Property";
}  // namespace

// What a change acts on: the object open at fd (null name), or name beneath
// the folder open at fd.
struct ChangeEngine::Target {
  int fd;
  const char* name;
};

// Takes shared_ itself, so a caller must not hold that lock. The counting pass gets code 0 and
// leaves no error item.
int ChangeEngine::Report(ChangeReport& report, const char* path, int err) {
  if (counting_) return 0;
  std::lock_guard<std::mutex> lock(shared_);
  const int code = hooks_.ErrorCode(path, err);
  report.Failed(code);
  return code;
}

// Without a pool the hooks are asked under the lock on each call. With one, a stop once seen is
// kept in stopSeen_, and later calls no longer ask the hooks.
bool ChangeEngine::Stopped() {
  bool stop = false;
  if (pool_ == nullptr) {
    std::lock_guard<std::mutex> lock(shared_);
    stop = hooks_.StopRequested();
  } else {
    // Every entry's count asks under the lock (NoteStop): a worker that
    // finds the lock taken reads what its holder saw.
    stop = stopSeen_.load(std::memory_order_relaxed);
    // try_lock keeps a worker from waiting here; if the lock is taken it goes on, and a later call
    // picks the stop up.
    if (!stop && shared_.try_lock()) {
      stop = hooks_.StopRequested();
      shared_.unlock();
    }
  }
  if (stop && pool_ != nullptr) {
    stopSeen_.store(true, std::memory_order_relaxed);
    pool_->Stop();
  }
  return stop;
}

// The caller holds shared_. This only raises the flag; the pool itself is stopped by the next
// Stopped() that reads it.
void ChangeEngine::NoteStop() {
  if (pool_ != nullptr && !stopSeen_.load(std::memory_order_relaxed) && hooks_.StopRequested()) {
    stopSeen_.store(true, std::memory_order_relaxed);
  }
}

// body runs with shared_ held and the mutex is not recursive, so it must not call Report,
// Progress, Count or Stopped.
void ChangeEngine::Locked(const std::function<void()>& body) {
  std::lock_guard<std::mutex> lock(shared_);
  body();
}

void ChangeEngine::Progress(const char* path) {
  std::lock_guard<std::mutex> lock(shared_);
  hooks_.WriteProgress(path);
  NoteStop();
}

// Books one entry's outcome under the lock, in the counting pass as a bare number and otherwise in
// the tally. code matters only for the two failed outcomes, path for those and for hard links.
void ChangeEngine::Count(Entry entry, const char* path, int code, bool item) {
  std::lock_guard<std::mutex> lock(shared_);
  NoteStop();
  if (counting_) {
    // An item that fails on its later change is not a further entry, so it does not raise the
    // total.
    if (entry != Entry::kItemFailedLater && entry != Entry::kNone) ++counted_;
    return;
  }
  if (tally_ == nullptr) return;
  switch (entry) {
    case Entry::kNone:
      return;
    case Entry::kChangedFile:
      tally_->Changed(false, item);
      break;
    case Entry::kChangedFolder:
      tally_->Changed(true, item);
      break;
    case Entry::kUnchanged:
      tally_->Unchanged(item);
      break;
    case Entry::kLink:
      tally_->Skipped(SkipReason::kLink, item);
      break;
    case Entry::kMount:
      tally_->Skipped(SkipReason::kMount, item);
      break;
    case Entry::kHidden:
      tally_->Skipped(SkipReason::kHidden, item);
      break;
    case Entry::kNotOwned:
      tally_->Skipped(SkipReason::kNotOwned, item);
      break;
    case Entry::kHardLinked:
      tally_->LeftForHardLinks(path, item);
      break;
    case Entry::kFailed:
      tally_->Failed(path, code, item);
      break;
    case Entry::kItemFailedLater:
      tally_->ItemFailedLater(path, code);
      break;
  }
  // Still under shared_, so the hooks write counts that no other worker is changing.
  if (tally_->ReportDue()) hooks_.WriteCounts();
}

// Writes mode and reads back what the kernel made of it: a mode that is not
// the one asked for is an error item, never a silent success. On a file
// system that keeps modes as written, the kernel itself drops only a
// set-group-id bit (of a user outside the file's group), so there a mode
// without set-id bits is not read back.
bool ChangeEngine::WriteMode(const Target& target, uint32_t mode, const PropertyValue& record, int logLine,
                             ChangeReport& report, int* code) {
  // mode may carry the file type bits of a status, so only the low twelve bits go to the call.
  if (TarnChangeModeAt(target.fd, target.name, mode & 07777) != 0) {
    *code = Report(report, record.path, errno);
    TarnLog(LOG_ERR, "%s:%d Failed to change mode. (%s), error: %m", kSource, logLine, record.path);
    return false;
  }
  if (modesKept_ && (mode & (S_ISUID | S_ISGID)) == 0) return true;
  TarnEntryStatus result{};
  if (TarnStatusAt(target.fd, target.name, &result) != 0) {
    *code = Report(report, record.path, errno);
    TarnLog(LOG_ERR, "%s:%d Failed to read the mode of (%s) back, error: %m", kSource, LogLine::kModeReadBackFailed,
            record.path);
    return false;
  }
  // Both calls succeeded, so there is no errno to pass on; EPERM stands for the bits that were not
  // kept.
  if (!ModeIsAsAsked(mode, result.mode)) {
    *code = Report(report, record.path, EPERM);
    TarnLog(LOG_ERR, "%s:%d Mode of (%s) is %04o, not %04o as asked", kSource, LogLine::kModeNotAsAsked, record.path,
            result.mode & 07777, mode & 07777);
    return false;
  }
  return true;
}

// Finds out by a dry run whether the entry would change at all. One that already is as asked, or
// that cannot be changed, returns false and gets its ordinary outcome from Change.
bool ChangeEngine::LeftForHardLinks(const PropertyValue& record, ChangeReport& report, bool descendant, bool write) {
  if (!LeftForItsHardLinks(administrator_, record.changeHardLinked, record.currentMode, record.links)) return false;
  PropertyValue probe = record;
  probe.dryRun = true;
  // Makes the nested Change pass this same check; without it the two would call each other without
  // end.
  probe.changeHardLinked = true;
  int unused = 0;
  const Entry planned = Change(probe, report, descendant, &unused);
  if (planned != Entry::kChangedFile && planned != Entry::kChangedFolder) return false;
  if (write) {
    std::lock_guard<std::mutex> lock(shared_);
    report.Failed(kErrorHardLinked);
    TarnLog(LOG_ERR, "%s:%d Left (%s) unchanged: it has %llu hard links", kSource, LogLine::kLeftForHardLinks,
            record.path, static_cast<unsigned long long>(record.links));
  }
  return true;
}

// Uses the engine's own journal, while ChangeEntry takes the caller's batch and treats the entry
// as a descendant.
bool ChangeEngine::ChangeProperty(PropertyValue& record, ChangeReport& report, bool descendant) {
  return ChangeIn(journal_, record, report, descendant);
}

bool ChangeEngine::ChangeEntry(JournalBatch* batch, PropertyValue& record, ChangeReport& report) {
  return ChangeIn(batch, record, report, true);
}

bool ChangeEngine::ChangeIn(JournalBatch* batch, PropertyValue& record, ChangeReport& report, bool descendant,
                            TarnOwnedFd* handle) {
  // Previews and the counting pass go round the journal, since they make no change that a row
  // would have to record.
  if (batch != nullptr && !record.dryRun && !counting_) {
    return ChangeJournaled(*batch, record, report, descendant, false, handle);
  }
  int code = 0;
  const Entry entry = Change(record, report, descendant, &code);
  Count(entry, record.path, code, !descendant);
  // Entries skipped for their owner or hard links return true as well; only a failure or an empty
  // path gives false.
  return entry != Entry::kFailed && entry != Entry::kNone;
}

// Checks the handle, hard links and any action, then does the mode step and after it the owner
// step. The order matters: a chown can clear set-id bits, which the last step puts back. planned,
// when given, receives the mode and ids that would be written, also in a dry run.
ChangeEngine::Entry ChangeEngine::Change(PropertyValue& record, ChangeReport& report, bool descendant, int* code,
                                         Planned* planned) {
  const bool modeStepAllowed = !descendant || record.modeRecursive;
  const bool ownerStepAllowed = !descendant || record.ownerRecursive;
  if (record.path == nullptr || record.path[0] == '\0') {
    hooks_.SetError(kErrorFailed);
    return Entry::kNone;
  }
  // Nothing is changed by its name alone.
  const Target target = {record.fd >= 0 ? record.fd : record.dirFd, record.fd >= 0 ? nullptr : record.name};
  // An open fd wins over the name. AT_FDCWD is negative and so is refused too, which keeps a name
  // from being resolved against the working directory.
  if (target.fd < 0 || (record.fd < 0 && target.name == nullptr)) {
    *code = Report(report, record.path, EBADF);
    return Entry::kFailed;
  }

  // A preview makes every decision below and writes nothing.
  const bool write = !record.dryRun;
  if (LeftForHardLinks(record, report, descendant, write)) return Entry::kHardLinked;
  // An action replaces both steps below, including their notifications.
  if (action_ != nullptr) return ChangeByAction(record, report, target.fd, target.name, code);
  bool ok = true;
  bool wrote = false;
  // Kept apart because the nine-part form overwrites record.currentMode, while the comparison and
  // the final folder test need the mode found at the start.
  const uint32_t before = record.currentMode;
  uint32_t asked = static_cast<uint32_t>(record.newMode);
  bool appliedSingleMode = false;
  if (modeStepAllowed) {
    if (record.actingUid != record.currentUid && !administrator_) {
      if (write) QLIBTarnNotify(record.path, 0, 4);
      return Entry::kNotOwned;
    }
    if (ModeAskedFor(record, before) && !record.photoShare) {
      asked = ModeToWrite(record, before);
      // The owner step then judges set-id bits by the new mode, in a preview as well.
      if (record.multiple) record.currentMode = asked;
      if (ModeWriteNeeded(asked, before)) {
        wrote = true;
        if (planned != nullptr) *planned = {true, asked, false, 0, 0};
        if (write) {
          ok = WriteMode(target, asked, record,
                         record.multiple ? LogLine::kNinePartModeChangeFailed : LogLine::kModeChangeFailed, report,
                         code);
        }
      }
      // True also when the mode already matched and nothing was written, since a chown can clear
      // the bits of such a file just the same.
      appliedSingleMode = ok && !record.multiple;
    }
  }

  // A failed mode write leaves the owner alone, and a user who is not an administrator never gets
  // to this step.
  if (ok && ownerStepAllowed && administrator_ && (record.ownerSet || record.groupSet)) {
    // The half not asked for keeps its current id: group 100 asked on 1000:1000 gives 1000:100.
    const uid_t uid = record.ownerSet ? record.newUid : record.currentUid;
    const gid_t gid = record.groupSet ? record.newGid : record.currentGid;
    if (OwnerWriteNeeded(uid, gid, record.currentUid, record.currentGid, record.currentMode)) {
      wrote = true;
      if (planned != nullptr) {
        planned->owner = true;
        planned->uid = uid;
        planned->gid = gid;
      }
      if (write && TarnChangeOwnerAt(target.fd, target.name, uid, gid) != 0) {
        *code = Report(report, record.path, errno);
        if (record.ownerSet && record.groupSet) {
          TarnLog(LOG_ERR, "%s:%d Failed to change user and group. (%s), error: %m", kSource,
                  LogLine::kOwnerGroupChangeFailed, record.path);
        } else if (record.groupSet) {
          TarnLog(LOG_ERR, "%s:%d Failed to change group. (%s), error: %m", kSource, LogLine::kGroupChangeFailed,
                  record.path);
        } else {
          TarnLog(LOG_ERR, "%s:%d Failed to change owner. (%s), error: %m", kSource, LogLine::kOwnerChangeFailed,
                  record.path);
        }
        ok = false;
      } else if (write && SetIdRewriteNeeded(appliedSingleMode, asked, record.currentMode)) {
        // A file asked to be 04755 with a new owner gets 04755 first, may lose the set-user-id bit
        // in the chown, and gets 04755 again here.
        ok = WriteMode(target, asked, record, LogLine::kModeChangeFailed, report, code);
      }
    }
  }

  // Sent after a failure or when nothing needed writing too; only a preview stays silent.
  if (write) QLIBTarnNotify(record.path, 0, 4);
  // Tested before wrote: a mode written and then a failed chown counts as a failure, though the
  // new mode stays on the entry.
  if (!ok) return Entry::kFailed;
  if (!wrote) return Entry::kUnchanged;
  return S_ISDIR(before) ? Entry::kChangedFolder : Entry::kChangedFile;
}

}  // namespace Ondel
