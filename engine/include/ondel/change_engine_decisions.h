// The change engine's decisions, apart from the file operations: which mode
// to write, when an ownership change cannot be skipped, when asked-for
// set-id bits must be written again, what a walk leaves alone. Pure.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "ondel/property_value.h"
#include "tarn/handle_ops.h"

namespace Ondel {

// Whether the request asks for a mode on a path whose mode (with its file
// type) is current: the request's mode, or for a folder in a tree change
// the folder mode.
bool ModeAskedFor(const ChangeAsked& asked, uint32_t current);

// The mode the request asks for on a path whose mode (with its file type)
// is current.
uint32_t ModeToWrite(const ChangeAsked& asked, uint32_t current);

// Whether the mode write is needed at all: one already in place is not
// written again.
bool ModeWriteNeeded(uint32_t asked, uint32_t current);

// Whether a mode write gave what it asked for: the kernel may drop set-id
// bits silently (set-group-id for a caller outside the group, without
// CAP_FSETID), and a file system may ignore bits it cannot store.
bool ModeIsAsAsked(uint32_t asked, uint32_t result);

// Whether chown must be called: for new ids, and always for a non-folder
// with set-id bits, whose change of owner the kernel follows by clearing
// them (so skipping it would leave bits another owner's file should lose).
bool OwnerWriteNeeded(uid_t uid, gid_t gid, uid_t currentUid, gid_t currentGid, uint32_t currentMode);

// Whether the single-form mode must be written again after chown: the
// kernel cleared set-id bits of a non-folder that the request asked for.
bool SetIdRewriteNeeded(bool singleModeApplied, uint32_t askedMode, uint32_t currentMode);

// Whether someone other than root and the walk's own identity (actingUid)
// could rename entries in the folder: its owner is another user, or group
// or others may write it (the group bits show an ACL's mask, so a named
// entry's write counts too). In such a folder a name may be exchanged for
// another object between the look at it and its change, so its entries are
// each changed through a handle of their own.
bool OthersCanRenameIn(const TarnEntryStatus& folder, uid_t actingUid);

// Whether a change made with an administrator's rights must leave an entry
// as it is for its hard links: a non-folder with more than one is reached
// by other names too, which may lie outside the share (a user who may
// write in the share can link any file they can read and write there), and
// a change cannot tell where. Unless the request asks for them
// (changeHardLinked). Without those rights the kernel lets a user change
// only their own files, whatever their names.
bool LeftForItsHardLinks(bool administrator, bool changeHardLinked, uint32_t mode, uint64_t links);

// Whether an entry lies on the walked item's mount: the same mount id when
// the kernel gives both (an overlay's files report their layers' devices,
// a bind mount of the same file system has its source's). Without mount
// ids only the devices compare, and a bind mount passes.
bool OnItemMount(const TarnEntryStatus& item, const TarnEntryStatus& entry);

// How deep a walk goes with stackBytes of stack (0: unlimited): each level
// holds one folder handle and a few hundred bytes of stack, and a deeper
// branch ends with an error item long before either runs out.
unsigned int WalkDepthBound(unsigned long stackBytes);

// How many workers walk a tree: the setting "walk_workers" when it is a
// number from 1 to kMaxWalkWorkers; otherwise (absent, "auto" or not a
// number) 1 on a rotational disk, which seeks instead of scaling, and else
// the processors the process may use, at most 8. rotational: 1, 0 or -1
// (the kernel does not say, taken as not rotational).
const unsigned int kMaxWalkWorkers = 64;
unsigned int WalkWorkerCount(const char* setting, unsigned int processors, int rotational);

}  // namespace Ondel
