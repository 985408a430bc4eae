// "TARN.API.Auth" version 1 (login, logout) and the one-time login address
// of single-user mode. The host answers these itself, before any module.
#pragma once

#include <string>

#include "http_reply.h"
#include "http_request.h"
#include "http_worker.h"
#include "request_runner.h"

const char kAuthApi[] = "TARN.API.Auth";
const char kTokenHeader[] = "x-tarn-token";  // as the parser stores it; sent as X-Tarn-Token

// spec.api is kAuthApi.
HttpReply ServeAuthApi(const RequestSpec& spec, const HttpRequest& request, const std::string& peer,
                       const ServeContext& context);

// GET /login?token=...: logs the single-user mode's user in, once per token.
HttpReply ServeOneTimeLogin(const HttpRequest& request, const ServeContext& context);
// The same for a token that came another way (the page's "Log in" button).
HttpReply LogInWithLoginToken(const std::string& token, const ServeContext& context);

// The members every reply that hands out a session has: "account", "token"
// and "admin" (whether the account administers in this host's mode, as
// each of its requests will be judged; the page offers the account
// pickers by it).
void DescribeSession(const ServeContext& context, const std::string& user, const std::string& token, Reply* reply);

// The session of an entry request: its cookie names a live session and the
// token header matches it. On failure, the reply to send instead.
bool AuthenticateEntry(const HttpRequest& request, const ServeContext& context, Session* session, HttpReply* refusal);
