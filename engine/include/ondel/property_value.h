// The change record and its two parts: what a "set" request asks for, read
// from its parameters once and the same for every entry (ChangeAsked), and
// the entry being worked on, with its owner, group and mode before the
// change (EntryState). Who acts and the item's share complete the record.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "tarn/handle_ops.h"

namespace Ondel {

// What the request asks for, the same for every entry of the change.
struct ChangeAsked {
  uint32_t newUid = 0;  // meaningful when ownerSet
  uint32_t newGid = 0;  // meaningful when groupSet
  int32_t newMode = 0;  // single form
  bool modeSet = false;
  bool groupSet = false;
  bool ownerSet = false;
  bool multiple = false;  // more than one item: the nine-part form
  bool ownerRecursive = false;
  bool modeRecursive = false;
  int32_t modeParts[9] = {};  // owner rwx, group rwx, others rwx: 1 set, 0 clear, else keep
  // chmod's X: execute bits only for folders and for files that have one.
  bool execOnlyWherePresent = false;
  // In a tree change (modeRecursive), folders get folderMode instead.
  bool folderModeSet = false;
  uint32_t folderMode = 0;
  // A preview: every decision is made and counted, nothing is written.
  bool dryRun = false;
  // An administrator changes non-folders with other hard links too (by
  // default they are left: their other names may lie outside the share).
  bool changeHardLinked = false;
};

// The entry being changed: where it is reached and what it was before.
struct EntryState {
  const char* path = nullptr;  // not owned: the item's text, or the walk's path buffer
  uint32_t currentUid = 0;
  uint32_t currentGid = 0;
  uint32_t currentMode = 0;  // st_mode before the change; the nine-part form stores the applied mode here

  // Where the path is reached. Nothing is ever reached again by its path
  // string, which another user could swap for a link between a check and
  // the change: an item by the handle its check resolved, an entry by its
  // single name beneath its folder's open handle, a walked folder by its
  // own handle.
  int fd = -1;     // a handle of the path itself
  int dirFd = -1;  // the open folder that holds name
  const char* name = nullptr;

  // Which object the current status is of, for the journal of the change.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;  // hard links of the object, from the same status
};

// The module's change record, under the name its interface has always had
// (ApplyFileProperty, ChangeProperty and DirPropertyRecursiveChange take
// it): what is asked, who acts, and the entry's state. The walk copies it
// per entry, so it stays a plain value.
struct __tag_PROPERTY_VALUE__ : ChangeAsked, EntryState {
  uint32_t actingUid = 0;   // the login user, once the process acts as that user
  bool photoShare = false;  // the current item lies in the "photo" share: modes are kept
};

typedef __tag_PROPERTY_VALUE__ PropertyValue;

// Owner, group and mode before the change, from the status of what will be
// changed.
inline void TakeCurrentStatus(EntryState* record, const struct stat& status) {
  record->currentUid = status.st_uid;
  record->currentGid = status.st_gid;
  record->currentMode = status.st_mode;
  record->device = status.st_dev;
  record->inode = status.st_ino;
  record->links = status.st_nlink;
}

inline void TakeCurrentStatus(EntryState* record, const TarnEntryStatus& status) {
  record->currentUid = status.uid;
  record->currentGid = status.gid;
  record->currentMode = status.mode;
  record->device = status.device;
  record->inode = status.inode;
  record->links = status.links;
}

// Permission bit of mode part k: 0400 >> k.
inline uint32_t ModePartBit(int k) { return 0400u >> k; }

// The mode the nine-part form gives for a path whose mode is current: file
// type, set-id and sticky bits pass through.
inline uint32_t NinePartMode(const int32_t (&parts)[9], uint32_t current) {
  uint32_t mode = current;
  for (int k = 0; k < 9; ++k) {
    if (parts[k] == 1) mode |= ModePartBit(k);
    if (parts[k] == 0) mode &= ~ModePartBit(k);
  }
  return mode;
}

}  // namespace Ondel
