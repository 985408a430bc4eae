// Private to the TLS sources: the messages between a request process and the
// key process, one datagram each way on a SOCK_SEQPACKET connection.
#pragma once

#include <cstdint>

enum TarnTlsKeyOp : uint32_t { kTarnTlsSignData = 1, kTarnTlsSignHash = 2 };

struct TarnTlsKeyRequest {
  uint32_t op;
  int32_t algorithm;  // gnutls_sign_algorithm_t
  uint32_t flags;     // the sign flags GnuTLS passed
  uint32_t size;      // bytes of data or hash that follow
};

struct TarnTlsKeyReply {
  int32_t status;  // 0, or a GnuTLS error code
  uint32_t size;   // bytes of signature that follow
};

// The largest message either way: what a handshake signs is a few hundred
// bytes, a signature at most 512 (RSA 4096).
const uint32_t kTarnTlsKeyMessageMax = 8192;
