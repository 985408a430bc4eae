// HTTPS for the HTTP host. The TLS code and GnuTLS live in libtarntls.so,
// which `serve` loads only when it speaks TLS: a host without TLS maps none
// of it, so its forks stay as cheap as before. Everything here is a plain
// type or an interface; the library's table gives the functions.
#pragma once

#include <sys/types.h>

#include <string>

struct TarnTlsCertificateInfo {
  long long notBefore = 0;  // wall-clock seconds
  long long notAfter = 0;
  std::string fingerprint;  // SHA-256 of the first certificate, "AB:CD:..."
  int chainLength = 0;
};

// What the key process works from. The key process is the one process that
// reads the private key; see tls_key_process.h in the library.
struct TarnTlsKeyPlan {
  std::string certificatePath;
  std::string keyPath;
  // True: the host's own certificate, made when missing, not usable or
  // within renewDays of its end, and signed anew for the same key while the
  // host runs. False: configured; only checked (and, while the host runs, a
  // warning logged once a day within renewDays of its end).
  bool selfSigned = false;
  int validDays = 365;
  int renewDays = 30;
  long long renewCheckMs = 24LL * 3600 * 1000;  // how often the key process looks
  std::string socketPath;                       // where request processes reach the key process
  long long ticketRotationMs = 12LL * 3600 * 1000;
};

// What a client's first bytes are, looked at without reading them.
enum class TarnTlsFirstBytes { kHandshake, kOther, kNothing };

// One server connection in a request process.
class TarnTlsConnection {
 public:
  virtual ~TarnTlsConnection() = default;
  // The handshake, finished before the deadline. Whatever its outcome, the
  // process's channel to the key process is closed when it returns: nothing
  // after the handshake can have the key sign.
  virtual bool Handshake(long long deadlineMs) = 0;
  virtual bool resumed() const = 0;
  // As TarnNetReadUntil: the count, 0 at the end, kTarnNetTimedOut, or -1 on
  // an error (a client's renegotiation among them).
  virtual ssize_t ReadUntil(char* buffer, size_t size, long long deadlineMs) = 0;
  virtual bool WriteAll(const std::string& data, long long deadlineMs) = 0;
  // Sends close_notify (best effort, before the deadline).
  virtual void Shutdown(long long deadlineMs) = 0;
};

// TLS as the supervisor started it, inherited by every request process.
class TarnTlsHost {
 public:
  virtual ~TarnTlsHost() = default;
  // A connection on fd (made non-blocking; the caller closes fd).
  virtual TarnTlsConnection* NewConnection(int fd) const = 0;
  // For an acceptor, before it forks a request process: when the host's own
  // certificate file is not the one loaded (device, inode, modification
  // time; looked at at most once a second), loads its chain again, so the
  // connections accepted from then on are served the new one. Only the
  // calling process's copy changes (hence const to its callers): a request
  // process keeps the chain it was forked with, which the same key signs. A
  // configured certificate is never loaded again. True when it loaded the
  // chain anew (a request process forked before has the one before).
  virtual bool ReloadIfChanged() const = 0;
  // For the supervisor, when the keeper has ended (its key process ends with
  // it): starts a new keeper, which starts a new key process for the same
  // plan and ticket keys, and returns without waiting for it; request
  // processes wait for the key process's socket meanwhile. Sets keeper; -1
  // with errno when it cannot fork.
  virtual pid_t RestartKeeper() = 0;
  pid_t keeper = -1;                   // the process that keeps the key process running
  TarnTlsCertificateInfo certificate;  // as loaded at start
};

struct TarnTlsLibrary {
  // Reads the PEM chain at path and checks that each certificate is valid at
  // now; false with a reason naming the file and the date otherwise (info is
  // filled in from the first certificate all the same).
  bool (*readCertificate)(const std::string& path, long long now, TarnTlsCertificateInfo* info, std::string* reason);
  // Starts the key process, which checks the configured certificate and key
  // or makes or renews the host's own, then loads the chain and the cipher
  // priorities. Null with the reason (an expired certificate, a key that is
  // not the certificate's, ...). Before any listening socket exists.
  TarnTlsHost* (*start)(const TarnTlsKeyPlan& plan, std::string* reason);
  TarnTlsFirstBytes (*peekFirstBytes)(int fd, long long deadlineMs);
};

// Loads libtarntls.so once, from the folder of libtarnplatform.so; null with
// the reason.
const TarnTlsLibrary* TarnTlsLoad(std::string* reason);

// The library's one export.
extern "C" const TarnTlsLibrary* TarnTlsLibraryTable();
