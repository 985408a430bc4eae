/*
 * Decides from the values handed in what a change writes to one entry, and how deep and with how
 * many workers a walk runs. Nothing here keeps state, so a preview and the real change get the
 * same answers. ModeAskedFor comes first, ModeToWrite then gives the mode, and ModeWriteNeeded
 * tells whether it differs from the current one.
 */
#include "ondel/change_engine_decisions.h"

#include <sys/stat.h>

#include <cstdlib>

namespace Ondel {

namespace {
const uint32_t kModeBits = 07777;
const uint32_t kSetIdBits = S_ISUID | S_ISGID;
}  // namespace

namespace {
const uint32_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;

// The folder mode counts only in a recursive change of the single form, and it takes the place of
// newMode there.
bool TakesFolderMode(const ChangeAsked& asked, uint32_t current) {
  return asked.folderModeSet && asked.modeRecursive && !asked.multiple && S_ISDIR(current);
}
}  // namespace

bool ModeAskedFor(const ChangeAsked& asked, uint32_t current) {
  return asked.modeSet || TakesFolderMode(asked, current);
}

// With 0755 asked and execOnlyWherePresent set, a file at 0640 gets 0644 and one at 0740 gets
// 0755. current must carry its file type bits.
uint32_t ModeToWrite(const ChangeAsked& asked, uint32_t current) {
  if (TakesFolderMode(asked, current)) return asked.folderMode;
  uint32_t mode = asked.multiple ? NinePartMode(asked.modeParts, current) : static_cast<uint32_t>(asked.newMode);
  // A file without an execute bit gets none: the nine-part form keeps its
  // (absent) execute bits, the single form loses its own.
  if (asked.execOnlyWherePresent && !S_ISDIR(current) && (current & kExecuteBits) == 0) mode &= ~kExecuteBits;
  return mode;
}

bool ModeWriteNeeded(uint32_t asked, uint32_t current) { return (asked & kModeBits) != (current & kModeBits); }

bool ModeIsAsAsked(uint32_t asked, uint32_t result) { return (asked & kModeBits) == (result & kModeBits); }

bool OwnerWriteNeeded(uid_t uid, gid_t gid, uid_t currentUid, gid_t currentGid, uint32_t currentMode) {
  // A chown can drop a file's set-id bits even when both ids stay the same, so it counts as a
  // write.
  const bool clearsSetId = !S_ISDIR(currentMode) && (currentMode & kSetIdBits) != 0;
  return uid != currentUid || gid != currentGid || clearsSetId;
}

bool SetIdRewriteNeeded(bool singleModeApplied, uint32_t askedMode, uint32_t currentMode) {
  return singleModeApplied && !S_ISDIR(currentMode) && (askedMode & kSetIdBits) != 0;
}

bool OthersCanRenameIn(const TarnEntryStatus& folder, uid_t actingUid) {
  return (folder.uid != 0 && folder.uid != actingUid) || (folder.mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Folders are exempt because their link count can grow with their subfolders.
bool LeftForItsHardLinks(bool administrator, bool changeHardLinked, uint32_t mode, uint64_t links) {
  return administrator && !changeHardLinked && !S_ISDIR(mode) && links > 1;
}

bool OnItemMount(const TarnEntryStatus& item, const TarnEntryStatus& entry) {
  // The mount id alone decides where the kernel gives it: on an overlay a
  // file reports the device of the layer it comes from, not the overlay's.
  if (item.hasMountId != 0 && entry.hasMountId != 0) return item.mountId == entry.mountId;
  return item.device == entry.device;
}

unsigned int WalkDepthBound(unsigned long stackBytes) {
  // A 1 MiB stack gives 512 levels, 8 MiB gives 4096, and an unknown size (0) also gives 4096.
  unsigned long bound = 4096;
  if (stackBytes != 0 && stackBytes / 2048 < bound) bound = stackBytes / 2048;
  return bound < 16 ? 16u : static_cast<unsigned int>(bound);
}

unsigned int WalkWorkerCount(const char* setting, unsigned int processors, int rotational) {
  if (setting != nullptr && *setting != '\0') {
    char* end = nullptr;
    const unsigned long asked = strtoul(setting, &end, 10);
    // strtoul takes a leading sign or blank, hence the test for a first digit; "4x" fails on *end.
    if (*end == '\0' && setting[0] >= '0' && setting[0] <= '9' && asked >= 1 && asked <= kMaxWalkWorkers) {
      return static_cast<unsigned int>(asked);
    }
  }
  if (rotational == 1) return 1;
  if (processors < 1) return 1;
  return processors < 8 ? processors : 8;
}

}  // namespace Ondel
