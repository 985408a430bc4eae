/*
 * Builds the 301 reply that sends a plain-HTTP client to the same path over HTTPS. The two parts
 * the client supplies, the Host header and the request target, are each checked character by
 * character before they are joined into the Location header. A host that fails is replaced by the
 * caller's fallback, a target that fails by "/", so the function always has a reply to return.
 */
#include "https_redirect.h"

#include <cctype>

const char kStrictTransportSecurityHeader[] = "Strict-Transport-Security: max-age=31536000";

namespace {

bool NameCharacter(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

// Bytes from 0x80 up fail on either kind of platform: a signed char makes them negative, an
// unsigned one puts them above 0x7f.
bool PathCharacter(char c) {
  // What may stand in a request target unescaped; anything else (spaces,
  // line ends, quotes) would let the client write our header.
  return c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '`' && c != '{' && c != '}' &&
         c != '|' && c != '^';
}

}  // namespace

std::string HostOfHostHeader(const std::string& header) {
  std::string host = header;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return "";
    const std::string inside = host.substr(1, close - 1);
    if (inside.empty()) return "";
    for (char c : inside) {
      if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return "";
    }
    // After the bracket nothing or a port may follow: "[::1]:80" gives "[::1]", while "[::1]x"
    // gives "".
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    return "[" + inside + "]";
  }
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.erase(colon);
  if (host.empty() || host.size() > 253) return "";
  for (char c : host) {
    if (!NameCharacter(c)) return "";
  }
  return host;
}

HttpReply HttpsRedirectReply(const HttpRequest& request, int httpsPort, const std::string& fallbackHost) {
  std::string host = HostOfHostHeader(request.Header("host"));
  if (host.empty()) host = fallbackHost.find(':') != std::string::npos ? "[" + fallbackHost + "]" : fallbackHost;
  std::string target = request.path + (request.query.empty() ? "" : "?" + request.query);
  bool clean = !target.empty() && target.front() == '/';
  for (char c : target) clean = clean && PathCharacter(c);
  // "//evil.example" would be read as another host's address.
  if (!clean || target.compare(0, 2, "//") == 0) target = "/";
  const std::string location = "https://" + host + ":" + std::to_string(httpsPort) + target;
  HttpReply reply;
  reply.status = 301;
  reply.contentType = "text/plain; charset=utf-8";
  reply.body = "This host speaks HTTPS only: " + location + "\n";
  reply.headers.push_back("Location: " + location);
  return reply;
}
