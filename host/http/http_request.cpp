// Boost.Beast parses: it is maintained, header-only in Debian's libboost-dev,
// enforces header and body limits itself, and its parser takes bytes we read,
// so the worker keeps its own deadline and never needs an I/O runtime.
#include "http_request.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>

#include "connection_stream.h"

namespace http = boost::beast::http;

namespace {

ReadOutcome Classify(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return ReadOutcome::kHeaderTooLarge;
  if (ec == http::error::body_limit) return ReadOutcome::kBodyTooLarge;
  return ReadOutcome::kMalformed;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool WantsContinue(const http::request<http::string_body>& message) {
  auto it = message.find(http::field::expect);
  return it != message.end() && Lower(std::string(it->value())) == "100-continue";
}

}  // namespace

ReadOutcome ReadHttpRequest(ConnectionStream& stream, const ReadLimits& limits, HttpRequest* out, std::string* carry) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
  parser.body_limit(limits.bodyLimit);
  const long long deadlineMs = limits.deadlineMs;
  parser.eager(true);

  std::string pending;
  if (carry != nullptr) pending.swap(*carry);
  bool received = !pending.empty();
  bool continued = false;
  char chunk[16384];
  while (!parser.is_done()) {
    if (!pending.empty()) {
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec && ec != http::error::need_more) return Classify(ec);
      if (parser.is_done()) break;
      if (!ec && used > 0) continue;
    }
    // A client that asked to be told before it sends its body (curl does for
    // larger ones) would otherwise wait a second for nothing.
    if (parser.is_header_done() && !continued && WantsContinue(parser.get())) {
      continued = true;
      if (!stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", deadlineMs)) return ReadOutcome::kClosed;
    }
    // A client still sending its header has the shorter deadline: holding a
    // process with a header that never ends is the cheap attack.
    const long long waitUntil = parser.is_header_done() ? deadlineMs : std::min(deadlineMs, limits.headerDeadlineMs);
    const ssize_t n = stream.ReadUntil(chunk, sizeof chunk, waitUntil);
    if (n == kTarnNetTimedOut) return ReadOutcome::kTimedOut;
    if (n < 0) return ReadOutcome::kClosed;
    if (n == 0) {
      if (!received) return ReadOutcome::kClosed;
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec) return Classify(ec);
      continue;
    }
    received = true;
    pending.append(chunk, static_cast<size_t>(n));
  }

  const http::request<http::string_body>& message = parser.get();
  out->method = std::string(message.method_string());
  const std::string target(message.target());
  const size_t question = target.find('?');
  out->path = target.substr(0, question);
  out->query = question == std::string::npos ? "" : target.substr(question + 1);
  for (const auto& field : message) {
    const std::string name = Lower(std::string(field.name_string()));
    std::string& value = out->headers[name];
    if (!value.empty()) value += name == "cookie" ? "; " : ", ";
    value += std::string(field.value());
  }
  out->body = message.body();
  out->keepAlive = message.keep_alive();
  out->http10 = message.version() < 11;
  if (carry != nullptr) carry->swap(pending);
  return ReadOutcome::kRequest;
}

void PrepareHttpParsing() { static_cast<void>(http::string_to_field("host")); }
