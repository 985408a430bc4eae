/*
 * Turns the configuration's TLS keys into one checked TlsSettings, stopping at the first unusable
 * value. Whether TLS is on is settled first, from the tls key and the listening address, because
 * the redirect port is checked against it. The certificate paths follow, then the two optional
 * numbers, which keep their defaults when absent. A failure can leave the output partly filled, so
 * it is usable only after true.
 */
#include "tls_settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "serve_settings.h"
#include "tarn/conf.h"

bool IsLoopbackAddress(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(bytes, kLoopback, 16) == 0 || (memcmp(bytes, kMapped, 12) == 0 && bytes[12] == 127);
}

bool LoadTlsSettings(const ServeSettings& serve, TlsSettings* out, std::string* reason) {
  const TarnIni& conf = TarnConfGlobal();
  const std::string mode = conf.GetOr("global", "tls", "auto");
  const bool loopback = IsLoopbackAddress(serve.listenAddress);
  if (mode == "on") {
    out->enabled = true;
  } else if (mode == "off") {
    // Passwords and session cookies must not cross a network in the clear.
    if (!loopback) {
      *reason = "tls = off: only a loopback listen_address may serve plain HTTP (" + serve.listenAddress + " is not)";
      return false;
    }
    out->enabled = false;
  } else if (mode == "auto") {
    out->enabled = !loopback;
  } else {
    *reason = "tls = " + mode + ": expected on, off or auto";
    return false;
  }
  out->folder = TarnSettings::StateDir() + "/tls";
  out->keySocketPath = out->folder + "/key.socket";
  const std::string certificate = conf.GetOr("global", "tls_certificate", "");
  const std::string key = conf.GetOr("global", "tls_key", "");
  // Unequal emptiness means that exactly one of the two is set.
  if (certificate.empty() != key.empty()) {
    *reason = "tls_certificate and tls_key go together: set both or neither";
    return false;
  }
  out->selfSigned = certificate.empty();
  out->certificatePath = out->selfSigned ? out->folder + "/certificate.pem" : certificate;
  out->keyPath = out->selfSigned ? out->folder + "/key.pem" : key;
  if (const std::string* port = conf.Get("global", "redirect_port")) {
    char* end = nullptr;
    const long value = strtol(port->c_str(), &end, 10);
    // The empty check is needed because strtol leaves end at the terminator for empty text, which
    // would pass as port 0. Trailing text, as in "80x", stops end early.
    if (port->empty() || *end != '\0' || value < 0 || value > 65535) {
      *reason = "redirect_port = " + *port + ": expected a port from 0 to 65535";
      return false;
    }
    // Even redirect_port = 0 is refused here, since it asks for a listener on a free port.
    if (!out->enabled) {
      *reason = "redirect_port is set but the host serves no HTTPS to redirect to (tls)";
      return false;
    }
    out->redirectPort = static_cast<int>(value);
  }
  if (const std::string* check = conf.Get("global", "tls_renew_check")) {
    // Up to a week: well inside the 30 days before its end in which the
    // host's own certificate is renewed.
    char* end = nullptr;
    const long value = strtol(check->c_str(), &end, 10);
    // A number too large for long comes back as the largest long, so the range check refuses it
    // too.
    if (check->empty() || *end != '\0' || value < 1 || value > 7 * 86400) {
      *reason = "tls_renew_check = " + *check + ": expected seconds from 1 to 604800";
      return false;
    }
    out->renewCheckSeconds = static_cast<int>(value);
  }
  return true;
}
