#include "static_files.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "host_errors.h"
#include "page_files.h"
#include "page_path.h"
#include "tarn/log.h"

void AddPageHeaders(HttpReply* reply) {
  reply->headers.push_back("Content-Security-Policy: default-src 'self'; frame-ancestors 'none'");
  reply->headers.push_back("Referrer-Policy: no-referrer");
}

namespace {

// The page is a few small files; anything this large is not one of them.
const size_t kLargestPageFile = 32 * 1024 * 1024;

HttpReply NotFound() {
  HttpReply reply = HostErrorHttpReply(kHostNotFound, "no such address");
  AddPageHeaders(&reply);
  return reply;
}

// Every refusal of the file itself is a plain 404: the reply does not tell
// a hidden or linked file from a missing one.
bool IsNotAPageFile(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:
    case ELOOP:
    case EACCES:
    case EISDIR:
    case ENODEV:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

HttpReply PageFileReply(const HttpRequest& request, const ServeContext& context, const std::string& relative) {
  std::string content;
  const int error = TarnReadPageFile(context.settings->pageDir, relative, kLargestPageFile, &content);
  if (error != 0) {
    if (IsNotAPageFile(error)) return NotFound();
    TarnLog(LOG_ERR, "tarn-webapi: cannot serve %s from %s: %s", relative.c_str(), context.settings->pageDir.c_str(),
            strerror(error));
    HttpReply reply = HostErrorHttpReply(kHostUnavailable, "the page cannot be read now");
    AddPageHeaders(&reply);
    return reply;
  }
  // Known only now, so that an address that serves nothing is a 404 for
  // every method.
  if (request.method != "GET" && request.method != "HEAD") {
    HttpReply reply = HostErrorHttpReply(kHostMethodNotAllowed, "use GET or HEAD");
    reply.headers.push_back("Allow: GET, HEAD");
    AddPageHeaders(&reply);
    return reply;
  }
  HttpReply reply;
  const std::string etag = PageEtag(content);
  reply.status = EtagMatches(request.Header("if-none-match"), etag) ? 304 : 200;
  reply.body = std::move(content);
  reply.contentType = PageContentType(relative);
  // Names carry no hash: the browser keeps a copy but asks each time
  // whether it is still current, and a 304 answers that.
  reply.cacheControl = "no-cache";
  reply.headers.push_back("ETag: " + etag);
  AddPageHeaders(&reply);
  return reply;
}

// A reply to HEAD has the headers of the one to GET, and no body.
HttpReply ForMethod(const HttpRequest& request, HttpReply reply) {
  reply.omitBody = request.method == "HEAD";
  return reply;
}

}  // namespace

HttpReply ServePageFile(const HttpRequest& request, const ServeContext& context, const std::string& relative) {
  return ForMethod(request, PageFileReply(request, context, relative));
}

HttpReply ServePageRequest(const HttpRequest& request, const ServeContext& context) {
  std::string relative;
  if (!PageFileFor(request.path, &relative)) return ForMethod(request, NotFound());
  return ServePageFile(request, context, relative);
}
