#include "https_redirect.h"

#include "own_host_names.h"

const char kStrictTransportSecurityHeader[] = "Strict-Transport-Security: max-age=31536000";

namespace {

bool PathCharacter(char c) {
  // What may stand in a request target unescaped; anything else (spaces,
  // line ends, quotes) would let the client write our header.
  return c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '`' && c != '{' && c != '}' &&
         c != '|' && c != '^';
}

}  // namespace

std::string HostOfHostHeader(const std::string& header) {
  std::string host;
  std::string port;
  bool bracketed = false;
  if (!SplitHostHeader(header, &host, &port, &bracketed)) return "";
  return bracketed ? "[" + host + "]" : host;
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
