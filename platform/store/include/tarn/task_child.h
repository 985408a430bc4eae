// The background child of a task, told apart from a later process that
// reuses its process id: the process that forks the child records its pid
// together with its start time (the kernel's, in clock ticks since boot), and
// a process with that pid counts as the child only while the start matches.
#pragma once

#include <sys/types.h>

#include <string>

#include "tarn/task.h"

// Stores {"pid", "start"} under the task's property "child", in the open
// update when there is one. Nonzero when stored; 0 when the child is already
// gone or the store failed.
int TarnTaskChildRecord(VRK::Task* task, pid_t pid);
// The value TarnTaskChildRecord stores, {"pid", "start"}; null when pid is gone.
Json::Value TarnTaskChildValue(pid_t pid);

enum class TarnTaskChildState {
  kRunning,  // the recorded child is alive
  kEnded,    // it has ended (gone, a zombie, or its pid now names another process)
  kUnknown,  // nothing recorded, or /proc could not tell
};
TarnTaskChildState TarnTaskChildStateOf(const VRK::Task* task);

// Sends signal to the recorded child when pid is that child and it is
// alive. 0 when sent; -1 with errno ESRCH when pid is not the recorded child
// (or nothing is recorded, or it has ended), another errno when the signal
// failed.
int TarnTaskChildSignal(const VRK::Task* task, pid_t pid, int signal);

// From the text of /proc/PID/stat: the state letter and the start time.
// False when the text is malformed. The name in parentheses may hold any
// byte, ")" included, so the fields are counted from the last ")".
bool TarnProcStatParse(const std::string& text, char* state, unsigned long long* start);
