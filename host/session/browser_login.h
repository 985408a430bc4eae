// Logging in from the web page. The single-user login address, opened in a
// browser, shows the page with a "Log in" button instead of using the
// one-time token up (a browser may fetch an address ahead of a click); the
// button POSTs the token. After a reload the page asks for its session's
// token with the cookie alone. The host answers these itself.
#pragma once

#include "http_reply.h"
#include "http_request.h"
#include "http_worker.h"

const char kLoginPath[] = "/login";
const char kSessionPath[] = "/session";

// /login in single-user mode: a GET that accepts text/html gets the page
// (the token untouched); any other GET logs in as ServeOneTimeLogin does
// (JSON, as for curl); a POST of the form field "token" from our own page
// logs in and answers the same JSON.
HttpReply ServeLoginAddress(const HttpRequest& request, const ServeContext& context);

// GET /session from our own page with the session cookie:
// {"account", "token"} of that session, so that a reloaded page keeps it.
HttpReply ServeSessionToken(const HttpRequest& request, const ServeContext& context);
