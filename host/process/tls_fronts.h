// An acceptor's TLS fronts (tls_front.h): the one that takes its new HTTPS
// connections, and those that still carry connections after a renewed
// certificate had the next one started. Each is a child of the acceptor,
// run anew, and watched through its channel: one that ends takes only its
// own connections with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "tls_front.h"
#include "tls_front_link.h"

class TlsFronts {
 public:
  explicit TlsFronts(const TlsFrontLaunch* launch);  // null: the host has no fronts
  ~TlsFronts();
  TlsFronts(const TlsFronts&) = delete;
  TlsFronts& operator=(const TlsFronts&) = delete;

  bool enabled() const { return launch_ != nullptr; }
  bool ok() const { return launch_ == nullptr || epollFd_ >= 0; }
  // Readable when a front has answered or ended; -1 without fronts.
  int fd() const { return epollFd_; }

  // Hands the client's socket of connection id to the current front,
  // starting one when none runs. The channel it went to (the connection's
  // front from now on), or -1 when no front could take it.
  int Hand(uint32_t id, int fd);

  struct Answer {
    int channel;
    uint32_t id;
    TarnFrontOutcome outcome;
    int fd;  // the caller's from now on; -1 with kEnded
  };
  // The answers waiting, and the channels of fronts that have ended (their
  // connections still at the front are lost).
  void Take(std::vector<Answer>* answers, std::vector<int>* ended);

  // The current front takes no more connections: it ends once those it
  // carries have ended, and the next connection starts a new one (with the
  // certificate as it is now).
  void Renew();
  // Every front is let go (the acceptor stops).
  void LetGoAll();
  // In a process forked from the acceptor: its copies of the channels.
  void CloseInChild() const;

 private:
  struct Process {
    pid_t pid;
    int channel;
    bool current;
  };
  bool Start();
  void Forget(size_t index);

  const TlsFrontLaunch* launch_;
  int epollFd_ = -1;
  std::vector<Process> fronts_;
  long long nextStartMs_ = 0;  // after a failed start, the next try
};
