// The HTTPS settings of tarn.conf (docs/config.md, "HTTPS"), read once at
// start: whether the host speaks TLS, which certificate, and the plain-HTTP
// port that only redirects.
#pragma once

#include <string>

struct ServeSettings;

struct TlsSettings {
  bool enabled = false;
  bool selfSigned = true;         // no tls_certificate: the host's own, in folder
  std::string folder;             // <state_dir>/tls, the host user's, mode 0700
  std::string certificatePath;    // tls_certificate, or <folder>/certificate.pem
  std::string keyPath;            // tls_key, or <folder>/key.pem
  std::string keySocketPath;      // <folder>/key.socket
  int redirectPort = -1;          // -1: none; 0: any free port
  int renewCheckSeconds = 86400;  // tls_renew_check: how often the certificate is looked at
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(const std::string& address);

// False with the key and why when a value is not usable: an unknown `tls`
// value, one of tls_certificate and tls_key without the other, TLS off on an
// address that is not loopback, a redirect port without TLS, a renewal check
// interval out of range.
bool LoadTlsSettings(const ServeSettings& serve, TlsSettings* out, std::string* reason);
