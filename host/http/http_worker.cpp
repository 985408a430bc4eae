#include "http_worker.h"

#include <memory>

#include "auth_api.h"
#include "browser_login.h"
#include "connection_stream.h"
#include "entry_body.h"
#include "handoff.h"
#include "host_errors.h"
#include "http_reply.h"
#include "http_request.h"
#include "https_redirect.h"
#include "net.h"
#include "own_host_names.h"
#include "request_runner.h"
#include "static_files.h"

namespace {

const char kEntryPath[] = "/webapi/entry";
// After a refused request the client may still be sending; we read and drop
// for this long so that it sees our reply rather than a reset.
const long long kDrainMs = 1000;

HttpReply RefusedRead(ReadOutcome outcome, const ServeSettings& settings) {
  switch (outcome) {
    case ReadOutcome::kHeaderTooLarge:
      return HostErrorHttpReply(kHostHeaderTooLarge,
                                "the header is larger than " + std::to_string(settings.headerLimit) + " bytes");
    case ReadOutcome::kBodyTooLarge:
      return HostErrorHttpReply(kHostBodyTooLarge,
                                "the body is larger than " + std::to_string(settings.bodyLimit) + " bytes");
    case ReadOutcome::kTimedOut:
      return HostErrorHttpReply(kHostReadTimeout, "the request did not arrive in time");
    default:
      return HostErrorHttpReply(kHostMalformedRequest, "malformed HTTP request");
  }
}

HttpReply ServeEntry(const HttpRequest& request, const std::string& peer, const ServeContext& context) {
  if (request.method != "POST") {
    HttpReply reply = HostErrorHttpReply(kHostMethodNotAllowed, "use POST");
    reply.headers.push_back("Allow: POST");
    return reply;
  }
  // Everything secret or significant travels in the body or the headers:
  // URLs end up in logs, histories and Referer headers.
  if (!request.query.empty()) {
    return HostErrorHttpReply(kHostParamsInUrl, "parameters in the URL are refused; send them in the body");
  }
  const BodyKind kind = BodyKindOf(request.Header("content-type"));
  if (kind == BodyKind::kUnsupported) {
    return HostErrorHttpReply(kHostUnsupportedBody, "send application/json or application/x-www-form-urlencoded");
  }
  RequestSpec spec;
  std::string reason;
  if (!DecodeEntryBody(kind, request.body, &spec, &reason)) {
    return HostErrorHttpReply(kHostMalformedRequest, reason);
  }
  if (spec.api == kAuthApi) return ServeAuthApi(spec, request, peer, context);

  Session session;
  HttpReply refusal;
  if (!AuthenticateEntry(request, context, &session, &refusal)) return refusal;
  // The identity switch looks the account up by name again; this process
  // keeps the answer the session check got, so the uid switched to is the
  // one just compared with the session's.
  spec.identity = IdentityFor(context.mode, session.user, session.handle);
  const Reply reply = RunRequest(*context.registry, spec);
  return EnvelopeReply(HttpStatusFor(reply), reply);
}

HttpReply Route(const HttpRequest& request, const std::string& peer, const ServeContext& context) {
  if (request.path == kEntryPath) return ServeEntry(request, peer, context);
  if (request.path == kLoginPath && context.mode == HostMode::kSingleUser) return ServeLoginAddress(request, context);
  if (request.path == kSessionPath) return ServeSessionToken(request, context);
  return ServePageRequest(request, context);
}

OwnHostNames OwnHostNamesOf(int fd, const ServeSettings& settings) {
  OwnHostNames own;
  own.configured = settings.hostNames;
  own.machineName = TarnNetHostName();
  own.listenAddress = settings.listenAddress;
  own.localAddress = TarnNetLocalAddress(fd);
  own.localPort = TarnNetLocalPort(fd);
  return own;
}

}  // namespace

TurnEnd ServeConnection(int fd, const ServeContext& context, ConnectionKind kind, ConnectionTurn turn) {
  const ServeSettings& settings = *context.settings;
  const long long start = TarnNowMs();
  ReadLimits limits;
  limits.headerLimit = settings.headerLimit;
  limits.bodyLimit = settings.bodyLimit;
  limits.headerDeadlineMs = start + settings.headerTimeoutMs;
  limits.deadlineMs = start + settings.readTimeoutMs;

  PlainStream plain(fd);
  ConnectionStream* stream = &plain;
  std::unique_ptr<TarnTlsConnection> tls;
  std::unique_ptr<TlsStream> tlsStream;
  bool redirectOnly = kind == ConnectionKind::kRedirect;
  if (kind == ConnectionKind::kTls) {
    const TarnTlsFirstBytes first = context.tlsLibrary->peekFirstBytes(fd, limits.headerDeadlineMs);
    if (first == TarnTlsFirstBytes::kNothing) {
      TarnNetClose(fd);
      return TurnEnd();
    }
    if (first == TarnTlsFirstBytes::kOther) {
      redirectOnly = true;  // plain HTTP sent to the HTTPS port
    } else {
      tls.reset(context.tls->NewConnection(fd));
      // The channel to the key process closes inside Handshake, before any
      // byte of the request is read.
      if (!tls->Handshake(limits.headerDeadlineMs)) {
        tls.reset();
        TarnNetClose(fd);
        return TurnEnd();
      }
      tlsStream.reset(new TlsStream(tls.get()));
      stream = tlsStream.get();
    }
  }

  HttpRequest request;
  const ReadOutcome outcome = ReadHttpRequest(*stream, limits, &request, &turn.carry);
  if (outcome == ReadOutcome::kClosed) {
    TarnNetClose(fd);
    return TurnEnd();
  }
  ServeContext connection = context;
  connection.overTls = tls != nullptr;
  HttpReply reply;
  const OwnHostNames own = OwnHostNamesOf(fd, settings);
  if (outcome != ReadOutcome::kRequest) {
    reply = RefusedRead(outcome, settings);
  } else if (!HostHeaderIsOurs(request.Header("host"), own)) {
    // Before anything else, redirects too: these go to known names only.
    reply = HostErrorHttpReply(kHostForeignHostName, "the Host header names neither this host nor a host_names entry");
  } else if (redirectOnly) {
    reply = HttpsRedirectReply(request, context.httpsPort, own.localAddress);
  } else {
    reply = Route(request, TarnNetPeerAddress(fd), connection);
  }
  if (connection.overTls) reply.headers.push_back(kStrictTransportSecurityHeader);
  // Only plain HTTP is kept for now: a TLS session lives in this process and
  // would end with it.
  TurnEnd end;
  end.keep = turn.mayKeep && kind == ConnectionKind::kPlain && outcome == ReadOutcome::kRequest && request.keepAlive &&
             turn.carry.size() <= kTarnHandoffCarryMax;
  reply.keepConnection = end.keep;
  const long long writeDeadline = TarnNowMs() + settings.readTimeoutMs;
  const bool written = stream->WriteAll(SerializeHttpReply(reply), writeDeadline);
  if (end.keep && written) {
    end.carry.swap(turn.carry);
    TarnNetClose(fd);
    return end;
  }
  end.keep = false;
  if (tls) tls->Shutdown(writeDeadline);
  if (outcome == ReadOutcome::kRequest) {
    TarnNetCloseAnswered(fd);
  } else {
    TarnNetCloseGracefully(fd, TarnNowMs() + kDrainMs);
  }
  return end;
}
