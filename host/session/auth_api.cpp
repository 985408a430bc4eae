/*
 * Logs users in and out and checks the session of other requests. A password login passes the
 * back-off and then PAM, a one-time login spends its token, and both end in StartSession, which
 * stores a session and hands out its two halves: the secret in a cookie and the token in the reply
 * body. AuthenticateEntry later wants both back, the token in a header. Sessions and back-off
 * counts live in the ServeContext, so these functions keep no state of their own.
 */
#include "auth_api.h"

#include <algorithm>

#include "host_errors.h"
#include "net.h"
#include "page_path.h"
#include "pam_login.h"
#include "supervise.h"
#include "tarn/log.h"
#include "tarn/users.h"

namespace {

HttpReply LoggedIn(const ServeContext& context, const std::string& user, const NewSession& session) {
  Reply reply;
  DescribeSession(context, user, session.token, &reply);
  HttpReply http = EnvelopeReply(200, reply);
  http.headers.push_back(SetSessionCookieHeader(session.secret, context.overTls));
  return http;
}

// Nothing is sent to the client until the session is stored, so a failed Create yields an error
// and no cookie.
HttpReply StartSession(const ServeContext& context, const std::string& user) {
  NewSession session;
  if (!context.sessions->Create(user, &session)) {
    TarnLog(LOG_ERR, "tarn-webapi: cannot store a session under %s", context.settings->sessionDir.c_str());
    return HostErrorHttpReply(kHostUnavailable, "the session could not be stored");
  }
  return LoggedIn(context, user, session);
}

// Answered at once, before PAM: whoever guesses gets no further check until
// the back-off has passed, and no process waits for it.
HttpReply BackingOff(const std::string& user, const std::string& peer, long long backOffMs) {
  // Rounds up, so that a client that waits the stated time does not return too early: 1500 ms
  // becomes 2 s, and 1 ms becomes 1 s.
  const long long seconds = (backOffMs + 999) / 1000;
  TarnLog(LOG_AUTHPRIV | LOG_NOTICE, "tarn-webapi: login for %s from %s refused: backing off for %lld ms", user.c_str(),
          peer.c_str(), backOffMs);
  HttpReply reply = HostErrorHttpReply(
      kHostLoginBackingOff, "too many failed logins for this account; try again in " + std::to_string(seconds) + " s");
  reply.headers.push_back("Retry-After: " + std::to_string(seconds));
  return reply;
}

// Accepts 1 to 256 bytes without control characters. The loop variable is unsigned so that bytes
// from 0x80 up, as in UTF-8 names, do not turn negative and fail the comparison with 0x20.
bool UsableAccountName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

HttpReply PasswordLogin(const RequestSpec& spec, const std::string& peer, const ServeContext& context) {
  if (context.mode != HostMode::kSystem) {
    return HostErrorHttpReply(kHostLoginNotOffered, "single-user mode: open the login address the host printed");
  }
  // get with a null default lets a missing field fail the same isString test as one of the wrong
  // type.
  const Json::Value account = spec.params.get("account", Json::Value());
  const Json::Value password = spec.params.get("passwd", Json::Value());
  if (!account.isString() || !password.isString()) {
    return HostErrorHttpReply(kHostBadParameters, "account and passwd are required strings");
  }
  // Every refusal is sent this long after the login arrived, whether the
  // account exists or not, so that its time tells nothing of the account.
  const long long refusalDueMs = TarnNowMs() + context.settings->loginFailureTimeMs;
  const std::string user = account.asString();
  // Asked before the account is looked up, so unknown names are held back like real ones; a result
  // above 0 is the wait still left in milliseconds.
  const long long backOffMs = context.loginBackOff->Admit(user, peer, TarnNowMs());
  if (backOffMs > 0) return BackingOff(user, peer, backOffMs);
  std::string reason = "unknown account";
  TarnAccount known;
  // Starts as refused, so a name that is unusable or has no account skips PAM yet takes the same
  // path as a wrong password. The differing reason goes to the log, not to the client.
  TarnPamResult result = TarnPamResult::kRefused;
  if (UsableAccountName(user) && TarnAccountByName(user, &known)) {
    result =
        TarnPamLogin(context.settings->pamService, context.settings->pamConfigDir, user, password.asString(), &reason);
  }
  // An outage says nothing about the password, so this path calls neither Fail nor Succeeded.
  if (result == TarnPamResult::kUnavailable) {
    TarnLog(LOG_AUTHPRIV | LOG_ERR, "tarn-webapi: login for %s from %s could not be checked: %s", user.c_str(),
            peer.c_str(), reason.c_str());
    return HostErrorHttpReply(kHostUnavailable, "logins cannot be checked now");
  }
  if (result == TarnPamResult::kRefused) {
    // The back-off runs from when the refusal is sent.
    const int inARow = context.loginBackOff->Fail(user, peer, std::max(TarnNowMs(), refusalDueMs));
    TarnLog(LOG_AUTHPRIV | LOG_NOTICE, "tarn-webapi: failed login for %s from %s (%d in a row): %s", user.c_str(),
            peer.c_str(), inARow, reason.c_str());
    // A short wait, the same for every refusal; the back-off itself costs no
    // process: the logins inside it are refused above, at once.
    const long long late = TarnNowMs() - refusalDueMs;
    if (late > 0) {
      TarnLog(LOG_AUTHPRIV | LOG_NOTICE,
              "tarn-webapi: checking a login took %lld ms longer than login_failure_time; its time may tell whether "
              "the account exists",
              late);
    }
    // late is negative while time remains: with a login_failure_time of 2000 ms and a check that
    // took 300 ms, late is -1700 and the sleep lasts 1700 ms.
    TarnSleepMs(-late);
    return HostErrorHttpReply(kHostLoginFailed, "wrong account or password");
  }
  context.loginBackOff->Succeeded(user, peer, TarnNowMs());
  TarnLog(LOG_AUTHPRIV | LOG_INFO, "tarn-webapi: %s logged in from %s", user.c_str(), peer.c_str());
  return StartSession(context, user);
}

}  // namespace

// The session is filled in before the token is compared, so callers may use it only when this
// returns true.
bool AuthenticateEntry(const HttpRequest& request, const ServeContext& context, Session* session, HttpReply* refusal) {
  const std::string secret = CookieValue(request.Header("cookie"), kSessionCookie);
  if (secret.empty()) {
    *refusal = HostErrorHttpReply(kHostNoSession, "not logged in");
    return false;
  }
  const SessionLookup found = context.sessions->Find(secret, session);
  if (found == SessionLookup::kAccountChanged) {
    *refusal = HostErrorHttpReply(kHostNoSession, "the session's account was removed or changed; log in again");
    return false;
  }
  if (found != SessionLookup::kFound) {
    *refusal = HostErrorHttpReply(kHostNoSession, "the session has expired or ended");
    return false;
  }
  // A browser attaches the cookie by itself, even to requests another site's page sets off; the
  // token header has to be added on purpose, so the cookie alone is not enough.
  if (!context.sessions->TokenMatches(*session, request.Header(kTokenHeader))) {
    *refusal = HostErrorHttpReply(kHostBadToken, "the X-Tarn-Token header is missing or wrong");
    return false;
  }
  return true;
}

// Leaves reply->error as it is, so the caller passes in a reply that is still a success. The empty
// handle does no harm, because only the admin flag of the identity is read.
void DescribeSession(const ServeContext& context, const std::string& user, const std::string& token, Reply* reply) {
  reply->value["account"] = user;
  reply->value["token"] = token;
  reply->value["admin"] = IdentityFor(context.mode, user, "").admin;
}

// The version is judged before the method, so an unknown method under version 2 is reported as an
// unknown version. Login needs no session; logout needs both cookie and token, so that another
// site's page cannot end one.
HttpReply ServeAuthApi(const RequestSpec& spec, const HttpRequest& request, const std::string& peer,
                       const ServeContext& context) {
  if (spec.version != 1) return HostErrorHttpReply(kHostUnknownVersion, "TARN.API.Auth has version 1");
  if (spec.method == "login") {
    // A page of another site could otherwise log the browser in to an
    // account of its choosing, and see what the user does there. Clients
    // other than browsers send neither header.
    if (!FromOwnPage(request.Header("sec-fetch-site"), request.Header("origin"), request.Header("host"),
                     context.overTls)) {
      return HostErrorHttpReply(kHostForeignOrigin, "only the host's own page may log in from a browser");
    }
    return PasswordLogin(spec, peer, context);
  }
  if (spec.method != "logout") {
    return HostErrorHttpReply(kHostUnknownMethod, "TARN.API.Auth has no method " + spec.method);
  }
  Session session;
  HttpReply refusal;
  if (!AuthenticateEntry(request, context, &session, &refusal)) return refusal;
  // End takes the secret from the cookie; session.handle serves only the log lines here.
  if (!context.sessions->End(CookieValue(request.Header("cookie"), kSessionCookie))) {
    // The session still works for whoever holds it: no logout to report.
    TarnLog(LOG_AUTHPRIV | LOG_ERR, "tarn-webapi: %s could not log out (session %s): %m", session.user.c_str(),
            session.handle.c_str());
    return HostErrorHttpReply(kHostUnavailable, "the session could not be ended");
  }
  TarnLog(LOG_AUTHPRIV | LOG_INFO, "tarn-webapi: %s logged out (session %s)", session.user.c_str(),
          session.handle.c_str());
  HttpReply http = EnvelopeReply(200, Reply());
  // Sent only after End succeeded; otherwise the browser would drop a cookie whose session still
  // works.
  http.headers.push_back(ClearSessionCookieHeader(context.overTls));
  return http;
}

HttpReply ServeOneTimeLogin(const HttpRequest& request, const ServeContext& context) {
  std::string token;
  // The parameter must come first, and all that follows it is taken undecoded: "token=ab&x=1"
  // gives "ab&x=1".
  if (request.query.compare(0, 6, "token=") == 0) token = request.query.substr(6);
  return LogInWithLoginToken(token, context);
}

// The user comes from the context and never from the request; the token only proves that the login
// address was known.
HttpReply LogInWithLoginToken(const std::string& token, const ServeContext& context) {
  if (!context.sessions->ConsumeLoginToken(token)) {
    TarnLog(LOG_AUTHPRIV | LOG_NOTICE, "tarn-webapi: a used or unknown login address was opened");
    return HostErrorHttpReply(kHostLoginFailed,
                              "this login address is used or unknown; restart the host for a new one");
  }
  TarnLog(LOG_AUTHPRIV | LOG_INFO, "tarn-webapi: %s logged in through the login address", context.singleUser.c_str());
  return StartSession(context, context.singleUser);
}
