// One accepting process of `tarn-webapi serve`: it accepts on the listening
// socket it shares with the other acceptors and gives each connection a
// request process of its own (one forked ahead that waits for it while
// fewer than two run, else one forked for it), within its share of
// max_children and, across all acceptors, max_per_address for each client
// address. It never parses HTTP.
#pragma once

#include "address_counts.h"
#include "http_worker.h"

struct AcceptorPlan {
  int index = 0;        // its column in the address table
  int maxChildren = 1;  // its share of max_children
  int maxKept = 0;      // its share of keepalive_connections
  int listenFd = -1;
  ConnectionKind listenKind = ConnectionKind::kPlain;  // kTls when the host speaks HTTPS
  int redirectFd = -1;                                 // the plain-HTTP port that redirects; -1: none
  int signalFd = -1;                                   // the stop signals, read by this process
  TarnAddressCounts* perAddress = nullptr;
};

// Serves until a stop signal, then waits for its request processes to end.
void RunAcceptor(const AcceptorPlan& plan, const ServeContext& context);
