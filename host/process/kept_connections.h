// The connections an acceptor holds: each from its accept until it closes,
// through the requests it carries. While a request process serves one, the
// acceptor keeps its own copy of the descriptor and the channel to that
// process; between requests the connection is parked here, watched for its
// next request and for its idle deadline, and costs no process.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "http_worker.h"
#include "net.h"

struct KeptConnection {
  int fd = -1;  // the acceptor's copy
  TarnPeerKey peer{};
  int slot = -1;  // its entry in the address table while a request of it runs; -1 between requests
  ConnectionKind kind = ConnectionKind::kPlain;
  int served = 0;               // requests answered on it
  int channel = -1;             // the acceptor's end of the channel to the request process serving it; -1: none
  bool channelWatched = false;  // the channel is in the epoll set, for the process's word that it is done
  int turn = -1;                // the acceptor's record of the request process serving it; -1: none
  std::string carry;            // bytes of its next request read already
  bool parked = false;
  long long idleUntilMs = 0;  // while parked
  unsigned generation = 0;    // told apart from an earlier use of the same entry
};

class KeptConnections {
 public:
  KeptConnections();
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  bool ok() const { return epollFd_ >= 0; }
  // Readable when a parked connection has something to read (its next
  // request, or its end).
  int fd() const { return epollFd_; }

  // A connection just accepted; its id.
  int Open(int fd, const TarnPeerKey& peer, int slot, ConnectionKind kind);
  KeptConnection& at(int id) { return entries_[static_cast<size_t>(id)]; }
  // Closes the acceptor's copy and the channel; the id may be given out again.
  void Close(int id);
  // Between requests: watched until something arrives or untilMs passes.
  // False (errno set) when it cannot be watched.
  bool Park(int id, long long untilMs);
  // While a request process serves it: the channel is watched, so that the
  // process's word that it kept the connection is read as soon as it is
  // sent rather than once the process has ended. False with errno.
  bool WatchChannel(int id);
  void UnwatchChannel(int id);
  // The parked connections that have something to read, no longer parked,
  // and those whose channel has something to read (or has closed), no
  // longer watched.
  void TakeReadable(std::vector<int>* ids, std::vector<int>* answered);
  // The parked connections whose idle deadline has passed, no longer parked.
  void TakeExpired(long long nowMs, std::vector<int>* ids);
  // Milliseconds until the next idle deadline (0 when one has passed), -1
  // when none is parked.
  int NextDeadlineWaitMs(long long nowMs) const;
  int parked() const { return parked_; }
  // Every id in use.
  std::vector<int> Open() const;
  // In a process just forked: closes the copies of every connection and
  // channel (but for keepFd), which belong to other requests.
  void CloseCopiesInChild(int keepFd) const;

 private:
  void Unpark(int id);

  int epollFd_;
  std::vector<KeptConnection> entries_;
  std::vector<int> free_;
  int parked_ = 0;
  struct Deadline {
    int id;
    unsigned generation;
    long long untilMs;
  };
  // In the order parked: with one idle timeout the deadlines come in order.
  std::deque<Deadline> deadlines_;
};
