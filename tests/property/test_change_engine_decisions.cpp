// The change engine's pure decisions, as tables.
#include <sys/stat.h>

#include "ondel/change_engine_decisions.h"
#include "test_support.h"

namespace {

using namespace Ondel;

// Only the permission, set-ID and sticky bits count; the file type does not, so asked 0644 matches
// a folder with 0644. A dropped set-group-ID bit is a mismatch: asked 07777 against 05777 is false
// although the nine permission bits agree.
TEST(ChangeDecisions, AModeIsAsAskedWhenItsPermissionAndSetIdBitsAre) {
  const struct {
    uint32_t asked, result;
    bool same;
  } cases[] = {
      {02755, S_IFREG | 02755, true},  {02755, S_IFREG | 0755, false}, {07777, S_IFREG | 05777, false},
      {06755, S_IFREG | 04755, false}, {0644, S_IFDIR | 0644, true},   {0, S_IFREG, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ModeIsAsAsked(c.asked, c.result), c.same) << std::oct << c.asked << " " << c.result;
}

// The wanted ids are compared with a current owner and group of 1 and 1. A difference in either
// one needs the write. With equal ids the mode decides: 04755 or 02755 on a regular file still
// needs it, while 02755 on a folder does not.
TEST(ChangeDecisions, OwnershipIsWrittenForNewIdsAndAlwaysForASetIdFile) {
  const struct {
    uid_t uid;
    gid_t gid;
    uint32_t mode;
    bool needed;
  } cases[] = {
      {1, 1, S_IFREG | 0644, false}, {2, 1, S_IFREG | 0644, true},  {1, 2, S_IFREG | 0644, true},
      {1, 1, S_IFREG | 04755, true}, {1, 1, S_IFREG | 02755, true}, {1, 1, S_IFDIR | 02755, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnerWriteNeeded(c.uid, c.gid, 1, 1, c.mode), c.needed) << std::oct << c.mode;
}

// Changing the owner of a regular file can make the kernel drop its set-ID bits, so a current mode
// that already equals the one asked for is no reason to skip the write. Without an applied
// ownership change, without set-ID bits in the request, or on a folder, no second write is due.
TEST(ChangeDecisions, SetIdBitsAskedForAreWrittenAgainAfterAnOwnershipChangeOfAFile) {
  const struct {
    bool applied;
    uint32_t asked, current;
    bool needed;
  } cases[] = {
      {true, 06755, S_IFREG | 06755, true}, {true, 02700, S_IFREG | 02700, true},  {false, 06755, S_IFREG, false},
      {true, 0755, S_IFREG | 0755, false},  {true, 02755, S_IFDIR | 02755, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SetIdRewriteNeeded(c.applied, c.asked, c.current), c.needed) << std::oct << c.asked;
}

TEST(ChangeDecisions, AnAdministratorLeavesANonFolderWithOtherHardLinksUnlessAsked) {
  const struct {
    bool administrator, asked;
    uint32_t mode;
    uint64_t links;
    bool left;
  } cases[] = {
      {true, false, S_IFREG | 0644, 2, true},  {true, false, S_IFREG | 0644, 1, false},
      {true, true, S_IFREG | 0644, 2, false},  {false, false, S_IFREG | 0644, 2, false},
      {true, false, S_IFDIR | 0755, 3, false}, {true, false, S_IFIFO | 0644, 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LeftForItsHardLinks(c.administrator, c.asked, c.mode, c.links), c.left)
        << c.administrator << c.asked << " " << std::oct << c.mode << " " << c.links;
  }
}

TEST(ChangeDecisions, AnEntryIsOnTheItemsMountWhenItsMountIdOrWithoutOneItsDeviceAgrees) {
  const TarnEntryStatus item = {0, 0, 0, 8, 40, 1};
  const struct {
    const char* label;
    TarnEntryStatus entry;
    bool same;
  } cases[] = {
      {"same device and mount", {0, 0, 0, 8, 40, 1}, true},
      {"another file system", {0, 0, 0, 9, 41, 1}, false},
      {"a bind mount of the same file system", {0, 0, 0, 8, 41, 1}, false},
      {"an overlay's file: its layer's device, the overlay's mount", {0, 0, 0, 9, 40, 1}, true},
      {"no mount id: the device alone", {0, 0, 0, 8, 0, 0}, true},
      {"no mount id, another device", {0, 0, 0, 9, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OnItemMount(item, c.entry), c.same) << c.label;
}

// The sticky bit does not rescue a folder that everyone may write: 01777 counts as open to others,
// while 01755 passes because its write bits for group and others are clear. In 0703 the others'
// write bit is enough, even in the walker's own folder.
TEST(ChangeDecisions, OnlyAFolderOfRootOrTheWalkersOwnThatNoGroupOrOtherMayWriteKeepsItsNamesToThem) {
  const uid_t walker = 1000;
  const struct {
    const char* label;
    uid_t owner;
    mode_t mode;
    bool others;
  } cases[] = {
      {"root's, 0755", 0, S_IFDIR | 0755, false},
      {"the walker's own, 0700", walker, S_IFDIR | 0700, false},
      {"root's, sticky and 1755", 0, S_IFDIR | 01755, false},
      {"another user's, 0755 (its owner renames)", 1001, S_IFDIR | 0755, true},
      {"root's, group may write", 0, S_IFDIR | 0775, true},
      {"root's, everyone may write, sticky", 0, S_IFDIR | 01777, true},
      {"the walker's own, others may write", walker, S_IFDIR | 0703, true},
  };
  for (const auto& c : cases) {
    TarnEntryStatus folder{};
    folder.uid = c.owner;
    folder.mode = c.mode;
    EXPECT_EQ(OthersCanRenameIn(folder, walker), c.others) << c.label;
  }
}

// The cases fit one level for each 2048 bytes of stack, held between 16 and 4096. So 1 MiB gives
// 512, and 16 KiB would give 8 but is raised to 16. A stack of 0 yields the upper bound, not the
// lower.
TEST(ChangeDecisions, TheWalkDepthFollowsTheStackWithinItsBounds) {
  const struct {
    unsigned long stack;
    unsigned int depth;
  } cases[] = {{0, 4096}, {8ul << 20, 4096}, {1ul << 20, 512}, {16ul << 10, 16}, {1, 16}};
  for (const auto& c : cases) EXPECT_EQ(WalkDepthBound(c.stack), c.depth) << c.stack;
}

TEST(ChangeDecisions, TheModeToWriteComesFromTheSingleFormOrFromTheCurrentMode) {
  PropertyValue single;
  single.newMode = 0750;
  // The single form replaces the mode outright: neither the file type nor the set-user-ID bit of
  // the current 04777 is carried over.
  EXPECT_EQ(ModeToWrite(single, S_IFREG | 04777), 0750u);
  PropertyValue nine;
  nine.multiple = true;
  // Here -1 keeps a bit as it is, so all nine parts must start there; a part left at 0 would clear
  // its bit.
  std::fill(nine.modeParts, nine.modeParts + 9, -1);
  nine.modeParts[1] = 0;  // owner write cleared
  nine.modeParts[8] = 1;  // others execute set
  // Unlike the single form, this one edits the current mode: 04644 loses 0200 and gains 0001,
  // giving 04445, with file type and set-user-ID bit kept.
  EXPECT_EQ(ModeToWrite(nine, S_IFREG | 04644), S_IFREG | 04445u);
  EXPECT_TRUE(ModeWriteNeeded(0750, S_IFREG | 0755));
  EXPECT_FALSE(ModeWriteNeeded(0755, S_IFDIR | 0755));
}

// A plain number from 1 to 64 wins over disk and processors, so "64" stands even with 2
// processors. Anything else, such as "65", "4x" or " 4", falls back to the automatic choice: one
// worker on a rotational disk, otherwise the processor count held between 1 and 8. An unknown
// disk, -1, is treated like a non-rotational one.
TEST(WalkWorkers, TheSettingOrTheDiskAndTheProcessors) {
  const struct {
    const char* setting;
    unsigned int processors;
    int rotational;
    unsigned int workers;
  } cases[] = {
      {"", 15, 0, 8},   {"", 4, 0, 4},    {"", 15, 1, 1},   {"", 15, -1, 8},  {"auto", 2, 0, 2},
      {"3", 15, 1, 3},  {"1", 15, 0, 1},  {"64", 2, 0, 64}, {"65", 15, 0, 8}, {"0", 15, 0, 8},
      {"-2", 15, 0, 8}, {"4x", 15, 1, 1}, {"", 0, 0, 1},    {" 4", 15, 0, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ondel::WalkWorkerCount(c.setting, c.processors, c.rotational), c.workers)
        << "\"" << c.setting << "\" " << c.processors << " " << c.rotational;
  }
}

}  // namespace
