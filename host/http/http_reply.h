// A reply of the HTTP host: status, envelope, and the few headers we set.
// A reply closes the connection unless the connection is kept for the
// client's next request.
#pragma once

#include <string>
#include <vector>

#include "envelope.h"
#include "host_errors.h"

struct HttpReply {
  int status = 200;
  std::string body;  // the envelope, or a file of the page
  std::string contentType = "application/json; charset=utf-8";
  std::string cacheControl = "no-store";
  bool omitBody = false;             // HEAD: the headers of the body, without it
  bool keepConnection = false;       // "Connection: keep-alive" rather than "close"
  std::vector<std::string> headers;  // further "Name: value" lines
};

HttpReply EnvelopeReply(int status, const Reply& reply);
// A host error's reply, with the HTTP status of its row in kHostErrorTable.
HttpReply HostErrorHttpReply(HostError error, const std::string& reason);

// The HTTP status of a reply that RunRequest gave: host errors have their
// row's, a module's reply (success or error) is 200.
int HttpStatusFor(const Reply& reply);

std::string SerializeHttpReply(const HttpReply& reply);

// The session cookie (HttpOnly, SameSite=Strict, Secure over TLS), and the
// header that removes it.
const char kSessionCookie[] = "tarn_session";
std::string SetSessionCookieHeader(const std::string& secret, bool overTls);
std::string ClearSessionCookieHeader(bool overTls);

// The value of the named cookie in a Cookie header; "" when absent.
std::string CookieValue(const std::string& cookieHeader, const std::string& name);
