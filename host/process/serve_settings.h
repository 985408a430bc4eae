// The HTTP host's settings of tarn.conf (docs/config.md), read once at start.
#pragma once

#include <string>
#include <vector>

struct ServeSettings {
  std::string listenAddress = "127.0.0.1";
  // host_names: further names and addresses a request's Host may give (a
  // DNS name, a proxy's address), beyond those the host knows of itself.
  std::vector<std::string> hostNames;
  int port = 8631;
  int maxChildren = 64;
  int acceptors = 0;                 // accepting processes; 0 until loaded: the processors, at most 8
  int maxPerAddress = 16;            // request processes per client address, at most maxChildren
  long long headerTimeoutMs = 5000;  // from accepting until the header must have arrived
  size_t headerLimit = 16 * 1024;
  size_t bodyLimit = 1024 * 1024;
  long long readTimeoutMs = 10000;
  long long keepaliveTimeoutMs = 5000;  // how long a kept connection may sit idle; 0: every reply closes
  int keepaliveRequests = 100;          // requests one connection may carry
  int keepaliveConnections = 256;       // idle kept connections the acceptors hold together
  double sessionIdleSeconds = 30 * 60;
  double sessionLifetimeSeconds = 12 * 60 * 60;
  long long loginDelayMs = 500;        // the back-off after a first failure; it doubles with each further one
  long long loginFailureTimeMs = 250;  // from a login's arrival until its refusal is sent
  int loginAccountFailures = 5;        // failures of one account, from any address, before it backs off; 0: never
  size_t loginFailuresKept = 10000;
  std::string pamService = "tarn-webapi";
  std::string pamConfigDir;  // empty: PAM's own folder
  std::string sessionDir;    // <state_dir>/sessions
  std::string pageDir;       // the web page's files: share/tarn/www beside the executable's bin/
};

// False with the key and why when a value is not usable.
bool LoadServeSettings(ServeSettings* out, std::string* reason);
