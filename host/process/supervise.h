// What the host's processes need to supervise their children: a child
// subreaper, signals as readable events, forking, process descriptors, and
// counting the children that run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Makes the process the reaper of every orphan among its descendants, so the
// background tasks that request processes leave behind are reaped here and
// never linger as zombies. False with errno on failure.
bool TarnProcBecomeSubreaper();

// Blocks SIGTERM, SIGINT and SIGHUP and returns a descriptor that becomes
// readable when one arrives (-1 on failure). SIGPIPE is ignored, and so is
// SIGCHLD: the kernel then reaps every child of this process as it ends,
// request processes and adopted orphans alike, in the child's own exit
// rather than in a waitpid of the parent's. TarnChildWatch counts them.
int TarnSignalEventsOpen();

// Reads the pending signals from the descriptor: true when SIGTERM, SIGINT or
// SIGHUP came.
bool TarnStopRequested(int fd);

// The request processes still running, each watched through a process
// descriptor in one epoll set: counting them needs no reaping.
class TarnChildWatch {
 public:
  TarnChildWatch();
  ~TarnChildWatch();
  TarnChildWatch(const TarnChildWatch&) = delete;
  TarnChildWatch& operator=(const TarnChildWatch&) = delete;

  bool ok() const { return epollFd_ >= 0; }
  // Readable when a watched child has ended.
  int fd() const { return epollFd_; }
  // Watches a child just forked (one that has ended already is counted
  // until the next CollectEnded reports it). False (errno set) when it cannot
  // be watched: the caller then waits for it some other way or stops it.
  bool Add(pid_t pid, int tag = -1);
  // Forgets the children that have ended; their tags go to ended when given.
  void CollectEnded(std::vector<int>* ended = nullptr);
  int running() const { return running_; }
  // Children found ended in Add whose tags CollectEnded has not given yet.
  bool endedUnreported() const { return !endedEarly_.empty(); }

 private:
  int epollFd_;
  int running_ = 0;
  std::vector<int> endedEarly_;  // tags of children gone before Add
};

// A process descriptor of a child just forked: readable once the child has
// ended, and a target for signals that cannot reach another process that got
// the child's number later. -1 with errno.
int TarnProcOpenHandle(pid_t pid);
// Sends sig through a process descriptor; false with errno.
bool TarnProcSignalHandle(int handle, int sig);

// In a child just forked: have the kernel send sig to this process when the
// process that forked it (parent) ends. False when parent has ended already.
bool TarnProcStopWithParent(int sig, pid_t parent);

// In a child forked after the host opened its sockets: closes every
// descriptor from lowest up (the listening sockets, process descriptors,
// the system log's connection among them), so a process meant to hold none
// of them, such as a TLS keeper started again, holds none.
void TarnProcCloseDescriptorsFrom(int lowest);

// The processors this process may run on (at least 1).
int TarnProcProcessorCount();

// Raises the soft limit on open descriptors to at least needed, within the
// hard limit (the parent holds one descriptor per running request process).
// False when the hard limit is lower; *hardLimit says what it is.
bool TarnProcAllowDescriptors(unsigned long needed, unsigned long* hardLimit);

// fork() for a request process: in the child, signal dispositions and the
// signal mask are what a fresh program would have (SIGPIPE stays ignored).
// -1 on failure, 0 in the child, the child's id in the parent.
pid_t TarnProcForkWorker();

// fork() for a process that supervises in turn: signal dispositions and the
// mask stay as they are, so it reads the stop signals from its own copy of
// the signal descriptor and the kernel reaps its children too.
pid_t TarnProcForkSupervising();

// Waits until one of count (at most kTarnWaitReadableMax: the supervisor's
// signals, TLS keeper and 15 acceptors) descriptors is readable (a negative
// one is left out). Sets readable[i] for each; the number of readable ones, 0 on timeout
// or a signal, -1 on error.
const int kTarnWaitReadableMax = 17;
int TarnWaitReadable(const int* fds, bool* readable, int count, int timeoutMs);

// At the start of a program that forks a fresh process for every request:
// runs the program again (same arguments and environment) with every symbol
// of every library bound at load (LD_BIND_NOW), unless they are bound so
// already. Lazily bound, each fresh process would resolve on its own the
// functions its parent never called, reading the libraries' symbol tables
// and copying the pages it writes the addresses to, after every fork.
// Returns in the restarted program, with LD_BIND_NOW gone from its
// environment again (the loader has read it; the programs it runs later
// start as they would), or when the program cannot be run again: then it
// runs on, binding lazily.
void TarnProcBindSymbolsAtLoad(char** argv);

// What an acceptor waits for: its stop signals, its ended children, the
// kept connections it holds between requests and, while it takes
// connections, the listening sockets it shares with the other acceptors (the
// service's, and the port that only redirects to HTTPS, when there is one).
// A connection wakes one waiting acceptor rather than all of them
// (EPOLLEXCLUSIVE); one that is busy is marked ready and sees the connection
// when it waits again.
class TarnAcceptorWait {
 public:
  static const int kCount = 5;  // signals, children, listening, redirecting, kept

  // redirectFd: -1 when there is no such port; keptFd: an epoll set of the
  // kept connections, -1 when none are kept.
  TarnAcceptorWait(int signalFd, int childrenFd, int listenFd, int redirectFd = -1, int keptFd = -1);
  ~TarnAcceptorWait();
  TarnAcceptorWait(const TarnAcceptorWait&) = delete;
  TarnAcceptorWait& operator=(const TarnAcceptorWait&) = delete;

  bool ok() const { return epollFd_ >= 0; }
  int fd() const { return epollFd_; }
  // Waits up to timeoutMs (-1: no limit) and sets readable[0..4] for the
  // signals, the children, the listening sockets, which are waited for
  // only while listen is true, and the kept connections. The number readable, 0 on timeout or a
  // signal, -1 with errno on error.
  int Wait(bool listen, bool readable[kCount], int timeoutMs);
  // Before the listening sockets are closed: other acceptors keep them
  // open, so the epoll set would keep them too.
  void StopListening();

 private:
  bool Listen(bool listen);

  int epollFd_;
  int fds_[kCount];
  bool listening_ = false;
};

// The name ps and /proc/PID/comm show for this process (up to 15 bytes).
void TarnProcSetName(const char* name);
std::string TarnProcName();

// Sleeps for the given milliseconds, resuming after signals.
void TarnSleepMs(long long ms);
