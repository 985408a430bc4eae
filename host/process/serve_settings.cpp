/*
 * Turns the [global] section of the loaded configuration into a ServeSettings that the host can
 * act on. The values already in the struct serve as defaults: an unset key leaves its field as it
 * was, or lets it take a default worked out here. Numbers pass through doubles in the units of the
 * configuration, are checked against a range, and only then are converted to the integers and
 * milliseconds the struct holds. The first bad entry ends the load with false and a reason naming
 * the key, and by then some fields may already be overwritten, so the struct is usable only after
 * true.
 */
#include "serve_settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "modules.h"
#include "own_host_names.h"
#include "supervise.h"
#include "tarn/conf.h"

namespace {

// A number of [global] within [low, high]; the fallback when the key is unset.
bool ReadNumber(const char* key, double low, double high, double* value, std::string* reason) {
  // An unset key returns true without touching *value, so the caller must put the default there
  // first.
  const std::string* text = TarnConfGlobal().Get("global", key);
  if (text == nullptr) return true;
  // strtod sets errno on a range error but does not clear it on success, so a stale value would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const double parsed = strtod(text->c_str(), &end);
  // The whole text must be a number: an empty value stops at its start, and "80x" leaves "x"
  // behind. The isfinite test is needed for "nan", which compares false with both bounds and would
  // otherwise pass.
  if (errno != 0 || end == text->c_str() || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high) {
    *reason = std::string(key) + " = " + *text + ": expected a number from " + std::to_string(low) + " to " +
              std::to_string(high);
    return false;
  }
  *value = parsed;
  return true;
}

// host_names: entries separated by commas or white space.
bool ReadHostNames(std::vector<std::string>* out, std::string* reason) {
  // Names are appended to what the list already holds, and those before a refused entry stay in
  // it.
  const std::string* text = TarnConfGlobal().Get("global", "host_names");
  if (text == nullptr) return true;
  size_t start = 0;
  while (true) {
    start = text->find_first_not_of(", \t", start);
    if (start == std::string::npos) return true;
    // For "a, b" the first entry spans 0 to 1; the next search skips the comma and the space and
    // starts at 3. Runs of separators therefore yield no empty entries.
    const size_t end = text->find_first_of(", \t", start);
    const std::string entry = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    // What is stored is the form this returns, not the text as typed; an empty result marks a
    // refused entry.
    const std::string name = OwnHostNameEntry(entry);
    if (name.empty()) {
      *reason = "host_names: " + entry + " is neither a host name nor an address";
      return false;
    }
    out->push_back(name);
    // After the last entry end is npos, and a search from there finds nothing, so the next pass
    // returns true.
    start = end;
  }
}

}  // namespace

bool LoadServeSettings(ServeSettings* out, std::string* reason) {
  const TarnIni& conf = TarnConfGlobal();
  out->listenAddress = conf.GetOr("global", "listen_address", out->listenAddress);
  if (!ReadHostNames(&out->hostNames, reason)) return false;
  out->pamService = conf.GetOr("global", "pam_service", out->pamService);
  out->pamConfigDir = conf.GetOr("global", "pam_config_dir", out->pamConfigDir);
  out->sessionDir = TarnSettings::StateDir() + "/sessions";
  // Installed, bin/ and share/ sit under one prefix; the build tree has the
  // same layout (it copies www/ to share/tarn/www).
  out->pageDir = conf.GetOr("global", "www_dir", TarnExecutableDir() + "/../share/tarn/www");

  double port = out->port;
  double children = out->maxChildren;
  double header = static_cast<double>(out->headerLimit);
  double body = static_cast<double>(out->bodyLimit);
  double timeout = static_cast<double>(out->readTimeoutMs) / 1000;
  double headerTimeout = static_cast<double>(out->headerTimeoutMs) / 1000;
  // The default follows the processors but stops at 8, while a configured value may go up to 15.
  // Either is lowered to max_children below: 8 acceptors with max_children = 4 become 4, so that
  // no acceptor's share comes out as 0.
  double acceptors = std::min(TarnProcProcessorCount(), 8);
  double perAddress = out->maxPerAddress;
  double delay = static_cast<double>(out->loginDelayMs) / 1000;
  double failuresKept = static_cast<double>(out->loginFailuresKept);
  double failureTime = static_cast<double>(out->loginFailureTimeMs) / 1000;
  double accountFailures = out->loginAccountFailures;
  double keepaliveTimeout = static_cast<double>(out->keepaliveTimeoutMs) / 1000;
  double keepaliveRequests = out->keepaliveRequests;
  double keepaliveConnections = out->keepaliveConnections;
  // The checks run in order and stop at the first failure, so one key is reported at a time. The
  // two session times are written straight to the struct, as they stay in seconds. The bounds also
  // keep the casts below within their integer types.
  if (!ReadNumber("port", 0, 65535, &port, reason) || !ReadNumber("max_children", 1, 4096, &children, reason) ||
      !ReadNumber("header_limit", 1024, 1 << 20, &header, reason) ||
      !ReadNumber("body_limit", 0, 1 << 30, &body, reason) ||
      !ReadNumber("read_timeout", 0.05, 3600, &timeout, reason) ||
      !ReadNumber("header_timeout", 0.05, 3600, &headerTimeout, reason) ||
      !ReadNumber("acceptors", 1, 15, &acceptors, reason) ||
      !ReadNumber("max_per_address", 1, 4096, &perAddress, reason) ||
      !ReadNumber("session_idle", 1, 1e8, &out->sessionIdleSeconds, reason) ||
      !ReadNumber("session_lifetime", 1, 1e9, &out->sessionLifetimeSeconds, reason) ||
      !ReadNumber("login_delay", 0, 60, &delay, reason) ||
      !ReadNumber("login_failures_kept", 1, 1e7, &failuresKept, reason) ||
      !ReadNumber("login_failure_time", 0, 10, &failureTime, reason) ||
      !ReadNumber("login_account_failures", 0, 1e6, &accountFailures, reason) ||
      !ReadNumber("keepalive_timeout", 0, 3600, &keepaliveTimeout, reason) ||
      !ReadNumber("keepalive_requests", 1, 1e6, &keepaliveRequests, reason) ||
      !ReadNumber("keepalive_connections", 0, 65536, &keepaliveConnections, reason)) {
    return false;
  }
  // Casts drop the fraction: a port of 80.9 becomes 80.
  out->port = static_cast<int>(port);
  out->maxChildren = static_cast<int>(children);
  out->headerLimit = static_cast<size_t>(header);
  out->bodyLimit = static_cast<size_t>(body);
  // Seconds become milliseconds, so 2.5 gives 2500; the lower bound of 0.05 keeps this and the
  // header timeout from reaching 0.
  out->readTimeoutMs = static_cast<long long>(timeout * 1000);
  out->headerTimeoutMs = static_cast<long long>(headerTimeout * 1000);
  // Each acceptor runs at least one request process at a time, and no cap
  // reaches past what all of them run together.
  out->acceptors = std::min(static_cast<int>(acceptors), out->maxChildren);
  // With max_children = 4, a max_per_address of 100 becomes 4, and one address may then take up
  // every request process.
  out->maxPerAddress = std::min(static_cast<int>(perAddress), out->maxChildren);
  out->loginDelayMs = static_cast<long long>(delay * 1000);
  out->loginFailuresKept = static_cast<size_t>(failuresKept);
  out->loginFailureTimeMs = static_cast<long long>(failureTime * 1000);
  out->loginAccountFailures = static_cast<int>(accountFailures);
  out->keepaliveTimeoutMs = static_cast<long long>(keepaliveTimeout * 1000);
  out->keepaliveRequests = static_cast<int>(keepaliveRequests);
  out->keepaliveConnections = static_cast<int>(keepaliveConnections);
  return true;
}
