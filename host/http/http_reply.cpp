/*
 * Turns a reply into the bytes sent to the client and handles the session cookie's headers. A host
 * error becomes an envelope, takes its status from the host error table and is wrapped in an
 * HttpReply, which callers may still change before SerializeHttpReply writes it out. The cookie
 * functions build complete header lines for the reply's header list, or pick a value out of a
 * request's Cookie header. Nothing here keeps state between calls.
 */
#include "http_reply.h"

namespace {

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // A status missing from this list is still sent with its own number, only with this general
    // text.
    default:
      return "Error";
  }
}

}  // namespace

HttpReply EnvelopeReply(int status, const Reply& reply) {
  HttpReply http;
  http.status = status;
  http.body = EncodeEnvelope(reply);
  return http;
}

HttpReply HostErrorHttpReply(HostError error, const std::string& reason) {
  const Reply reply = HostErrorReply(error, reason);
  return EnvelopeReply(HttpStatusFor(reply), reply);
}

int HttpStatusFor(const Reply& reply) {
  const HostErrorRow* row = FindHostError(reply.error);
  // An error without a row in the host table is a module's own; it travels inside the envelope, so
  // HTTP reports 200.
  return row != nullptr ? row->httpStatus : 200;
}

std::string SerializeHttpReply(const HttpReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) + "\r\n";
  // A 304 has no body and describes none.
  if (reply.status != 304) {
    out += "Content-Type: " + reply.contentType + "\r\n";
    // Counted from the body even when omitBody is set, so a HEAD reply states the length that the
    // matching GET would have.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  out += reply.keepConnection ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "Cache-Control: " + reply.cacheControl + "\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  // Entries are written as they stand and the line end is added here, so they must come without
  // one.
  for (const std::string& header : reply.headers) out += header + "\r\n";
  out += "\r\n";
  if (!reply.omitBody && reply.status != 304) out += reply.body;
  return out;
}

std::string SetSessionCookieHeader(const std::string& secret, bool overTls) {
  return std::string("Set-Cookie: ") + kSessionCookie + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict" +
         (overTls ? "; Secure" : "");
}

// Name and Path match those of SetSessionCookieHeader, because a browser replaces a cookie only
// when they agree; Max-Age=0 then makes it expire at once.
std::string ClearSessionCookieHeader(bool overTls) {
  return std::string("Set-Cookie: ") + kSessionCookie + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
         (overTls ? "; Secure" : "");
}

std::string CookieValue(const std::string& cookieHeader, const std::string& name) {
  size_t start = 0;
  while (start < cookieHeader.size()) {
    size_t end = cookieHeader.find(';', start);
    if (end == std::string::npos) end = cookieHeader.size();
    std::string pair = cookieHeader.substr(start, end - start);
    start = end + 1;
    const size_t first = pair.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    pair.erase(0, first);
    // Split at the first '=' only, so a value may contain more of them: "a=1; tarn_session=x=y"
    // gives "x=y" for tarn_session.
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || pair.compare(0, equals, name) != 0 || equals != name.size()) continue;
    std::string value = pair.substr(equals + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // The first cookie of that name wins; one with an empty value gives "", the same as an absent
    // one.
    return value;
  }
  return "";
}
