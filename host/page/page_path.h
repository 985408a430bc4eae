// Pure decisions of serving the web page: which file of the page folder a
// request's path names, its content type, its ETag, and whether a browser's
// request comes from the page itself.
#pragma once

#include <string>

// The file beneath the page folder that path (the request target up to "?")
// names: "/" is "index.html". Percent escapes are decoded first; refused
// (false) are malformed escapes, an escaped "/", control bytes, empty
// segments (so "a//b" and a trailing "/"), and any segment starting with
// "." ("..", ".", hidden files and folders).
bool PageFileFor(const std::string& path, std::string* relative);

// The Content-Type for a file of the page, by its extension.
std::string PageContentType(const std::string& relative);

// The strong ETag of a file's content, quotes included.
std::string PageEtag(const std::string& content);

// Whether an If-None-Match header (a list of tags, or "*") names etag;
// the weak form of a tag matches too.
bool EtagMatches(const std::string& ifNoneMatch, const std::string& etag);

// Whether a browser sent this request from our own page: Sec-Fetch-Site,
// when present, is "same-origin", and Origin, when present, is this host's
// own (scheme and Host header). A client that sends neither (curl) passes;
// the session cookie is still needed, and SameSite=Strict keeps it from
// other sites' requests.
bool FromOwnPage(const std::string& secFetchSite, const std::string& origin, const std::string& host, bool overTls);
