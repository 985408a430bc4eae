// Every error number the modules answer (docs/api.md describes each where
// its method is), by name and with its meaning: one table beside the host's
// own (host/request/host_errors.h), so that the documentation and the
// page's sentences can be checked against both. The sentence a user reads
// stays in the page's catalogue (www/src/messages.ts, "error.N"), where it
// is translated; the repository test ties every row here to one there.
#pragma once

#include <cstddef>

namespace Ondel {

// The numbers by name, for the code that answers them.
constexpr int kErrorUnnumbered = 0;
constexpr int kErrorParameter = 120;
constexpr int kErrorNoSuchMethod = 400;
constexpr int kErrorFailed = 401;
constexpr int kErrorUnusablePath = 402;
constexpr int kErrorAcl = 403;
constexpr int kErrorNoSuchUser = 406;
constexpr int kErrorPermissionDenied = 407;
constexpr int kErrorNoSuchPathPart = 408;
constexpr int kErrorRemoteSilent = 410;
constexpr int kErrorReadOnlyFs = 411;
constexpr int kErrorAclNoPrincipal = 416;
constexpr int kErrorNotRegularFile = 422;
constexpr int kErrorFsWithoutAcl = 443;
constexpr int kErrorFsTypeRefused = 444;
constexpr int kErrorRemoteFs = 445;
constexpr int kErrorShareLocked = 446;
constexpr int kErrorShareUsesAcl = 447;
constexpr int kErrorOwnerNotInDomain = 448;
constexpr int kErrorGroupNotInDomain = 449;
constexpr int kErrorUserMountSilent = 451;
// The task's background child ended without storing its result: it was
// killed, or its final write failed.
constexpr int kErrorChildLost = 460;
// The task store could not be written because its file system is full.
constexpr int kErrorStoreFull = 461;
// The journal's error: a "set" that cannot write its journal does not
// start, and one whose journal fails on the way stops before the changes
// it could not record.
constexpr int kErrorJournal = 462;
// The journal has no change with that task id (or it is another user's:
// each user's journal is their own).
constexpr int kErrorNoSuchChange = 463;
// The change was put back already.
constexpr int kErrorAlreadyUndone = 464;
// The change is still running: it can be undone once it has finished or
// been stopped.
constexpr int kErrorStillRunning = 465;
// An entry an administrator's change left for its other hard links: its
// error item's code, and its skipped item's.
constexpr int kErrorHardLinked = 466;
// An undo of a change while another undo of it still runs: refused before
// it records anything (`{"runningUndo": TASKID}`).
constexpr int kErrorUndoRunning = 467;
// More items than the descriptors the background child may hold.
constexpr int kErrorTooManyItems = 468;
// Part of the change's journal does not read (an entry file damaged, cut
// short or gone): what does read was put back, the rest cannot be, and the
// change is not marked undone.
constexpr int kErrorJournalUnreadable = 469;
// "stop" could not remove the task's record: it stays, and a later
// "status" reports how the task ended.
constexpr int kErrorStopNotRemoved = 470;
// The ACL module's refusals.
constexpr int kErrorNotEntryOwner = 472;
constexpr int kErrorAskingForOthers = 473;
constexpr int kErrorDefaultAclOnFile = 474;
constexpr int kErrorBaseAclEntry = 475;
constexpr int kErrorSymbolicLink = 476;
constexpr int kErrorNoSuchEntry = 1811;

struct ModuleErrorRow {
  int code;
  const char* meaning;
};

// Every module error, once, in increasing order.
extern const ModuleErrorRow kModuleErrorTable[];
extern const size_t kModuleErrorCount;

// The row of a module error; nullptr for any other number.
const ModuleErrorRow* FindModuleError(int code);

}  // namespace Ondel
