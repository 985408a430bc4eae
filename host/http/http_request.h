// One HTTP request as the worker needs it, read with Boost.Beast's parser
// under the header and body limits, the header's deadline and the read
// deadline.
#pragma once

#include <map>
#include <string>

enum class ReadOutcome { kRequest, kClosed, kMalformed, kHeaderTooLarge, kBodyTooLarge, kTimedOut };

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  std::string body;
  // The client may send another request on this connection: HTTP/1.1 without
  // "Connection: close", HTTP/1.0 with "Connection: keep-alive".
  bool keepAlive = false;
  bool http10 = false;
  std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined with ", "
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// Deadlines are TarnNowMs() values: the header must have arrived by
// headerDeadlineMs, the whole request by deadlineMs.
struct ReadLimits {
  size_t headerLimit = 0;
  size_t bodyLimit = 0;
  long long headerDeadlineMs = 0;
  long long deadlineMs = 0;
};

class ConnectionStream;
// carry, when given, holds bytes of the connection read before (by the
// request process of the request before) and, once a request has been read,
// what arrived beyond its end: the start of the next one.
ReadOutcome ReadHttpRequest(ConnectionStream& stream, const ReadLimits& limits, HttpRequest* out,
                            std::string* carry = nullptr);

// Builds Beast's table of known header names (16 KiB, made on first use) in
// the calling process. The parent of `serve` calls it once before it forks,
// so that request processes inherit the table instead of each building it
// again. Parses nothing.
void PrepareHttpParsing();
