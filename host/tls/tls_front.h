// The TLS front: a long-lived process per acceptor that holds the TLS side
// of every HTTPS connection of that acceptor (the handshake, resumption,
// the records) and relays each connection's plaintext over a local socket
// to the acceptor, whose request processes then serve it as they serve
// plain HTTP. It runs itself anew (`tarn-webapi tls-front`) as the fronts'
// own account, so it maps none of the modules and holds nothing but its
// sockets, its channel to the key process and the ticket key.
#pragma once

#include <sys/types.h>

#include <string>

#include "tls.h"

// The name ps shows for a front.
extern const char kTlsFrontName[];

// What an acceptor starts a front with.
struct TlsFrontLaunch {
  TarnTlsFrontPlan plan;  // its ticketKeysFd: the acceptor's (close-on-exec) copy
  uid_t uid = 0;          // the account it runs as
  gid_t gid = 0;
  long long handshakeTimeoutMs = 10000;
};

// In an acceptor's child: becomes the fronts' account and runs `tarn-webapi
// tls-front` with channel as its channel back. Returns only when that
// cannot be done.
void TlsFrontExec(const TlsFrontLaunch& launch, int channel);

// tarn-webapi tls-front (only as TlsFrontExec runs it)
int TlsFrontCommand(int argc, char** argv);
