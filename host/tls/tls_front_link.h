// The channel between an acceptor and its TLS front process (a pair of
// local sequenced-packet sockets): the acceptor hands over each connection
// accepted on the HTTPS port with its number; the front answers each
// number once, with the local socket that now carries the connection's
// plaintext, with the client's own socket back when the client spoke plain
// HTTP there, or with no descriptor when the connection ended before.
#pragma once

#include <cstdint>

enum class TarnFrontOutcome : unsigned char {
  kConnection = 0,   // to the front: a client's socket
  kRelayed = 'T',    // the plaintext end of a finished handshake
  kPlainHttp = 'R',  // the client's socket, untouched: to be redirected
  kEnded = 'X',      // no descriptor: the connection is closed
};

// fd -1 sends no descriptor. False with errno.
bool TarnFrontSend(int channel, uint32_t id, TarnFrontOutcome outcome, int fd);
// 1 with a message (*fd -1 when it had none), 0 when the other end closed
// or nothing waits (EAGAIN), -1 on an error or a malformed message.
int TarnFrontReceive(int channel, uint32_t* id, TarnFrontOutcome* outcome, int* fd);
