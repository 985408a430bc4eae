/*
 * Ties a task to the child process doing its work, and tells later whether that same process still
 * runs. The child's pid and kernel start time are stored together as one task property, since a
 * pid alone may be reused. Later queries read that pair back and compare it with a fresh read of
 * /proc, and signalling does the same while holding a process descriptor. Whatever cannot be
 * determined stays separate from "ended", so callers can act on certainty only.
 */
#include "tarn/task_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tarn/owned_fd.h"

namespace {

const char kChildKey[] = "child";

enum class Probe { kAlive, kEnded, kUnknown };

// kEnded when pid is gone, kUnknown when /proc cannot tell, else kAlive with
// the state letter and the start time.
Probe ReadProcStat(pid_t pid, char* state, unsigned long long* start) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  TarnOwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT || errno == ESRCH ? Probe::kEnded : Probe::kUnknown;
  char buffer[1024];
  const ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
  // The process can end between open and read; the read then fails with ESRCH, which is as certain
  // as a missing file.
  if (n < 0) return errno == ESRCH ? Probe::kEnded : Probe::kUnknown;
  if (!TarnProcStatParse(std::string(buffer, static_cast<size_t>(n)), state, start)) return Probe::kUnknown;
  return Probe::kAlive;
}

// What /proc says about pid against the recorded start time.
Probe ProbeProcess(pid_t pid, unsigned long long recordedStart) {
  char state = 0;
  unsigned long long start = 0;
  const Probe probe = ReadProcStat(pid, &state, &start);
  if (probe != Probe::kAlive) return probe;
  // Another start time means the pid now belongs to a different process. A zombie still has its
  // /proc entry but runs no more, so it counts as ended.
  if (start != recordedStart || state == 'Z' || state == 'X' || state == 'x') return Probe::kEnded;
  return Probe::kAlive;
}

bool Recorded(const VRK::Task* task, pid_t* pid, unsigned long long* start) {
  const Json::Value child = task->getProperty(kChildKey);
  if (!child.isObject() || !child["pid"].isInt() || !child["start"].isUInt64()) return false;
  *pid = child["pid"].asInt();
  *start = child["start"].asUInt64();
  return *pid > 0;
}

}  // namespace

bool TarnProcStatParse(const std::string& text, char* state, unsigned long long* start) {
  // The name may itself hold spaces and parentheses, so fields are counted from the last one: "7
  // (a) b) S 1" gives state S.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // After the name: state (field 3) ... starttime (field 22).
  const char* p = text.c_str() + close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    const char* end = p;
    while (*end != ' ' && *end != '\0' && *end != '\n') ++end;
    if (field == 3) {
      if (end - p != 1) return false;
      *state = *p;
    } else if (field == 22) {
      char* parsed = nullptr;
      errno = 0;
      *start = strtoull(p, &parsed, 10);
      // The number must fill the whole field: "12x" stops early and an overflow sets errno, and
      // both are rejected.
      return parsed == end && errno == 0 && end != p;
    }
    p = end;
  }
  return false;
}

Json::Value TarnTaskChildValue(pid_t pid) {
  char state = 0;
  unsigned long long start = 0;
  if (pid <= 0 || ReadProcStat(pid, &state, &start) != Probe::kAlive) return Json::Value();
  Json::Value child(Json::objectValue);
  child["pid"] = static_cast<int>(pid);
  child["start"] = static_cast<Json::UInt64>(start);
  return child;
}

int TarnTaskChildRecord(VRK::Task* task, pid_t pid) {
  if (task == nullptr) return 0;
  const Json::Value child = TarnTaskChildValue(pid);
  // A child already gone or unreadable leaves the task without a record, and 0 is returned just as
  // for a failed write.
  return child.isNull() ? 0 : task->setProperty(kChildKey, child);
}

TarnTaskChildState TarnTaskChildStateOf(const VRK::Task* task) {
  pid_t pid = 0;
  unsigned long long start = 0;
  // No usable record is unknown, not ended: the sweep in task_store.cpp removes a task only on
  // kEnded.
  if (task == nullptr || !Recorded(task, &pid, &start)) return TarnTaskChildState::kUnknown;
  switch (ProbeProcess(pid, start)) {
    case Probe::kAlive:
      return TarnTaskChildState::kRunning;
    case Probe::kEnded:
      return TarnTaskChildState::kEnded;
    default:
      return TarnTaskChildState::kUnknown;
  }
}

// The process descriptor pins the process: checked through it and then
// signalled through it, a pid that is reused in between cannot be hit.
int TarnTaskChildSignal(const VRK::Task* task, pid_t pid, int signal) {
  pid_t recordedPid = 0;
  unsigned long long start = 0;
  if (task == nullptr || pid <= 0 || !Recorded(task, &recordedPid, &start) || recordedPid != pid) {
    errno = ESRCH;
    return -1;
  }
  // Through syscall(): the C library's header of these lacks C linkage.
  TarnOwnedFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0) return -1;
  // An unknown answer refuses as well, so a signal is sent only to a process confirmed as the
  // recorded one.
  if (ProbeProcess(pid, start) != Probe::kAlive) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0));
}
