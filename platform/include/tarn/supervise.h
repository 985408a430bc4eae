// What the host's parent process needs to supervise its per-request children:
// a child subreaper, signals as readable events, forking and reaping.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// Makes the process the reaper of every orphan among its descendants, so the
// background tasks that request processes leave behind are reaped here and
// never linger as zombies. False with errno on failure.
bool TarnProcBecomeSubreaper();

// Blocks SIGCHLD, SIGTERM, SIGINT and SIGHUP and returns a descriptor that
// becomes readable when one arrives (-1 on failure). SIGPIPE is ignored.
int TarnSignalEventsOpen();

enum class TarnSignalEvent { kNone, kChild, kStop };
// Reads the pending signals from the descriptor: kStop when SIGTERM, SIGINT or
// SIGHUP came, else kChild when a child changed state, else kNone.
TarnSignalEvent TarnSignalEventsRead(int fd);

// fork() for a request process: in the child, signal dispositions and the
// signal mask are what a fresh program would have (SIGPIPE stays ignored).
// -1 on failure, 0 in the child, the child's id in the parent.
pid_t TarnProcForkWorker();

// Runs question in a short-lived child and returns its answer: for lookups
// whose side effects must stay out of the caller, such as the name-service
// modules a user lookup loads, which would otherwise stay mapped in a parent
// that forks for every request. Call it before TarnSignalEventsOpen. False
// (errno set) when the child could not run or did not end normally.
bool TarnProcAnswerApart(const std::function<std::string()>& question, std::string* answer);

// Reaps one ended child without waiting: its id, or 0 when none has ended
// (-1 when there are no children at all).
pid_t TarnProcReapOne();

// Waits for readability of fd or of sigfd (fd may be -1: then only sigfd).
// 1 when fd is readable, 2 when sigfd is, 0 on timeout, -1 on error.
int TarnWaitReadable(int fd, int sigfd, int timeoutMs);

// Sleeps for the given milliseconds, resuming after signals.
void TarnSleepMs(long long ms);
