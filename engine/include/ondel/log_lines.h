// The numbers in the module's error lines ("TARN.Ondel.Property:541 Failed
// to open ..."). They identify the line in the log format, are not source
// lines, and stay as they are when the code moves.
#pragma once

namespace Ondel {
namespace LogLine {

// Checks of the request and its folders.
constexpr int kPathInvalid = 120;
constexpr int kEntryInvalid = 137;
constexpr int kOwnerUnknown = 263;
constexpr int kGroupUnknown = 276;
constexpr int kPrivilegeCheckFailed = 165;
// Identity switches.
constexpr int kAclOwnerSwitchFailed = 18;
constexpr int kChangeSwitchFailed = 319;
// The background task and its record.
constexpr int kForkFailed = 60;
constexpr int kProgressEndFailed = 71;
constexpr int kFinishFailed = 228;
constexpr int kApplyPathFailed = 665;
constexpr int kCountsFailed = 668;
constexpr int kStatusDataFailed = 681;
constexpr int kStopDataFailed = 714;
constexpr int kStopTaskDataFailed = 720;
constexpr int kStopPidInvalid = 727;
constexpr int kStopKillFailed = 734;
constexpr int kChildLost = 690;
// The change itself.
constexpr int kApplyFailed = 213;
constexpr int kItemFsTypeFailed = 357;
constexpr int kModeChangeFailed = 485;
constexpr int kNinePartModeChangeFailed = 479;
constexpr int kOwnerGroupChangeFailed = 497;
constexpr int kGroupChangeFailed = 503;
constexpr int kOwnerChangeFailed = 509;
constexpr int kOpenFailed = 541;
constexpr int kEntryStatFailed = 570;
constexpr int kSearchStatFailed = 641;
constexpr int kModeReadBackFailed = 111;
constexpr int kModeNotAsAsked = 116;
constexpr int kLeftForHardLinks = 136;
constexpr int kFolderReadFailed = 294;
// The journal of a change or an undo.
constexpr int kJournalWriteFailed = 78;
constexpr int kChangeJournalFailed = 60;
constexpr int kUndoJournalFailed = 150;
constexpr int kUndoEntriesUnread = 209;

}  // namespace LogLine
}  // namespace Ondel
