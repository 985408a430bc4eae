// TLS for the HTTP host's request processes: the credentials the supervisor
// prepares once (the certificate chain, a private key that lives in the key
// process, the cipher priorities, the session-ticket key), and one server
// connection in a request process, read and written against deadlines.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sys/types.h>

#include <string>

#include "tls.h"

// The session-ticket key, in memory shared by the supervisor's children: the
// keeper writes a new one into the slot not in use and then switches slots;
// each request process copies the current one when its handshake starts.
class TarnTlsTicketKeys {
 public:
  TarnTlsTicketKeys() = default;
  ~TarnTlsTicketKeys();
  TarnTlsTicketKeys(const TarnTlsTicketKeys&) = delete;
  TarnTlsTicketKeys& operator=(const TarnTlsTicketKeys&) = delete;
  // Maps the shared memory and makes the first key; false with errno.
  bool Create();
  bool Rotate();
  // When the current key was made (TarnNowMs: the one clock of every process).
  long long RotatedAtMs() const;
  // A copy of the current key (64 bytes); false before Create.
  bool Current(unsigned char* out, size_t size) const;
  static const size_t kKeySize = 64;

 private:
  struct Shared;
  Shared* shared_ = nullptr;
};

class TarnTlsServer {
 public:
  TarnTlsServer();
  ~TarnTlsServer();
  TarnTlsServer(const TarnTlsServer&) = delete;
  TarnTlsServer& operator=(const TarnTlsServer&) = delete;
  // The chain at certificatePath with the key process behind keySocketPath
  // as its private key. False with the reason.
  bool Load(const std::string& certificatePath, const std::string& keySocketPath, const TarnTlsTicketKeys* tickets,
            std::string* reason);
  // Loads the chain at certificatePath again into new credentials, for the
  // same key process, and frees the ones before. False with the reason; the
  // credentials before are then kept. Only where no session uses them.
  bool LoadChain(const std::string& certificatePath, std::string* reason);
  struct RemoteKey;  // the key process behind a socket (tls_server.cpp)

 private:
  friend class TarnTlsServerConnection;
  void FreeCredentials();
  static const unsigned kMaxChain = 16;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_pcert_st* chain_ = nullptr;  // the array the credentials were given
  gnutls_priority_t priority_ = nullptr;
  RemoteKey* remote_ = nullptr;
  const TarnTlsTicketKeys* tickets_ = nullptr;
};

TarnTlsFirstBytes TarnTlsPeekFirstBytes(int fd, long long deadlineMs);

// One server connection on fd (which it makes non-blocking and leaves open).
class TarnTlsServerConnection : public TarnTlsConnection {
 public:
  TarnTlsServerConnection(const TarnTlsServer& server, int fd);
  ~TarnTlsServerConnection() override;
  TarnTlsServerConnection(const TarnTlsServerConnection&) = delete;
  TarnTlsServerConnection& operator=(const TarnTlsServerConnection&) = delete;
  bool Handshake(long long deadlineMs) override;
  bool resumed() const override;
  ssize_t ReadUntil(char* buffer, size_t size, long long deadlineMs) override;
  bool WriteAll(const std::string& data, long long deadlineMs) override;
  void Shutdown(long long deadlineMs) override;

 private:
  bool WaitFor(long long deadlineMs);
  gnutls_session_t session_ = nullptr;
  const TarnTlsServer& server_;
  int fd_;
};
