// The bytes of one client connection, plain or inside TLS, read and written
// against deadlines (TarnNowMs() values), so that reading a request and
// writing its reply do not care which.
#pragma once

#include <sys/types.h>

#include <string>

#include "net.h"
#include "tls.h"

class ConnectionStream {
 public:
  virtual ~ConnectionStream() = default;
  // As TarnNetReadUntil: a count, 0 at the end, kTarnNetTimedOut or -1.
  virtual ssize_t ReadUntil(char* buffer, size_t size, long long deadlineMs) = 0;
  virtual bool WriteAll(const std::string& data, long long deadlineMs) = 0;
};

class PlainStream : public ConnectionStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  ssize_t ReadUntil(char* buffer, size_t size, long long deadlineMs) override {
    return TarnNetReadUntil(fd_, buffer, size, deadlineMs);
  }
  bool WriteAll(const std::string& data, long long deadlineMs) override {
    return TarnNetWriteAll(fd_, data, deadlineMs);
  }

 private:
  int fd_;
};

class TlsStream : public ConnectionStream {
 public:
  explicit TlsStream(TarnTlsConnection* tls) : tls_(tls) {}
  ssize_t ReadUntil(char* buffer, size_t size, long long deadlineMs) override {
    return tls_->ReadUntil(buffer, size, deadlineMs);
  }
  bool WriteAll(const std::string& data, long long deadlineMs) override { return tls_->WriteAll(data, deadlineMs); }

 private:
  TarnTlsConnection* tls_;
};
