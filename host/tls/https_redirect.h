// The one answer of plain HTTP where the host speaks HTTPS: a redirect to
// the same path on the HTTPS port, nothing else (no login, no API).
#pragma once

#include <string>

#include "http_reply.h"
#include "http_request.h"

// The host part of a Host header ("nas", "192.0.2.7", "[2001:db8::1]"),
// without its port; "" when it is missing or not a plain name or address.
std::string HostOfHostHeader(const std::string& header);

// 301 to https://HOST:httpsPort/path?query, HOST from the request's Host
// header or, without one, fallbackHost (the address the connection reached).
// The worker has refused a Host that is not one of ours before this: only a
// name or address of this host is sent on.
HttpReply HttpsRedirectReply(const HttpRequest& request, int httpsPort, const std::string& fallbackHost);

// Strict-Transport-Security for replies over TLS: a browser that has seen it
// uses HTTPS alone for the host for a year.
extern const char kStrictTransportSecurityHeader[];
