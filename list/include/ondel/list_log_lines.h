// The numbers in the list module's error lines ("TARN.Ondel.List:60 failed
// to check privilege ..."). They identify the line in the log format, are
// not source lines, and stay as they are when the code moves.
#pragma once

namespace Ondel {
namespace ListLogLine {

constexpr int kPrivilegeCheckFailed = 60;
constexpr int kFolderReadFailed = 207;

}  // namespace ListLogLine
}  // namespace Ondel
