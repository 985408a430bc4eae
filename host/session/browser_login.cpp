#include "browser_login.h"

#include <string>

#include "auth_api.h"
#include "entry_body.h"
#include "host_errors.h"
#include "page_path.h"
#include "static_files.h"

namespace {

HttpReply MethodNotAllowed(const char* allowed) {
  HttpReply reply = HostErrorHttpReply(kHostMethodNotAllowed, std::string("use ") + allowed);
  reply.headers.push_back(std::string("Allow: ") + allowed);
  return reply;
}

bool RequestFromOwnPage(const HttpRequest& request, const ServeContext& context) {
  return FromOwnPage(request.Header("sec-fetch-site"), request.Header("origin"), request.Header("host"),
                     context.overTls);
}

HttpReply ForeignOrigin() { return HostErrorHttpReply(kHostForeignOrigin, "only the host's own page may ask this"); }

bool WantsPage(const HttpRequest& request) { return request.Header("accept").find("text/html") != std::string::npos; }

HttpReply LoginButtonPost(const HttpRequest& request, const ServeContext& context) {
  if (!RequestFromOwnPage(request, context)) return ForeignOrigin();
  if (!request.query.empty()) return HostErrorHttpReply(kHostParamsInUrl, "send the token in the body");
  if (BodyKindOf(request.Header("content-type")) != BodyKind::kForm) {
    return HostErrorHttpReply(kHostUnsupportedBody, "send the token as application/x-www-form-urlencoded");
  }
  Json::Value fields;
  std::string reason;
  if (!DecodeFormFields(request.body, &fields, &reason)) return HostErrorHttpReply(kHostMalformedRequest, reason);
  if (!fields["token"].isString()) return HostErrorHttpReply(kHostBadParameters, "token is required");
  return LogInWithLoginToken(fields["token"].asString(), context);
}

}  // namespace

HttpReply ServeLoginAddress(const HttpRequest& request, const ServeContext& context) {
  if (request.method == "POST") return LoginButtonPost(request, context);
  if (request.method == "HEAD" || (request.method == "GET" && WantsPage(request))) {
    HttpReply page = ServePageFile(request, context, "index.html");
    // Its address holds the token: the browser's cache must not keep it.
    page.cacheControl = "no-store";
    return page;
  }
  if (request.method == "GET") {
    // Another site's page could log the browser in to this host's session
    // with an image or a fetch of the address, as with the POST.
    if (!RequestFromOwnPage(request, context)) return ForeignOrigin();
    return ServeOneTimeLogin(request, context);
  }
  return MethodNotAllowed("GET, HEAD, POST");
}

HttpReply ServeSessionToken(const HttpRequest& request, const ServeContext& context) {
  if (request.method != "GET") return MethodNotAllowed("GET");
  if (!RequestFromOwnPage(request, context)) return ForeignOrigin();
  const std::string secret = CookieValue(request.Header("cookie"), kSessionCookie);
  Session session;
  // A session made before tokens were derived from the secret has another
  // token; it cannot be recovered, so the page logs in again.
  if (secret.empty() || context.sessions->Find(secret, &session) != SessionLookup::kFound ||
      !context.sessions->TokenMatches(session, SessionTokenFor(secret))) {
    // The page shows the login this host offers.
    Reply refusal = HostErrorReply(kHostNoSession, "not logged in");
    refusal.value["login"] = context.mode == HostMode::kSystem ? "password" : "address";
    return EnvelopeReply(401, refusal);
  }
  Reply reply;
  DescribeSession(context, session.user, SessionTokenFor(secret), &reply);
  return EnvelopeReply(200, reply);
}
