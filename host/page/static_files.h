// The web page's files, served from the page folder (ServeSettings::pageDir)
// to anyone: they are public, so serving them needs no login and no
// identity switch. Every reply here, found or not, carries the page's
// headers (a strict Content-Security-Policy, no referrer).
#pragma once

#include <string>

#include "http_reply.h"
#include "http_request.h"
#include "http_worker.h"

// A file of the page by the request's path: 404 for what is not one, 405
// for a method other than GET or HEAD.
HttpReply ServePageRequest(const HttpRequest& request, const ServeContext& context);

// The file at relative (already a plain name beneath the folder), answered
// 304 when the client's If-None-Match names it.
HttpReply ServePageFile(const HttpRequest& request, const ServeContext& context, const std::string& relative);

// The page's headers on any reply.
void AddPageHeaders(HttpReply* reply);
