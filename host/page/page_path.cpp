/*
 * Turns the text of a request into decisions about the page, without touching files or keeping
 * state. PageFileFor splits the path at its slashes and has DecodeSegment decode and check each
 * part, so the checks see the bytes that would reach the file system. The ETag functions work as a
 * pair: PageEtag makes the quoted tag that EtagMatches looks for in the browser's list.
 */
#include "page_path.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "secret_hash.h"

namespace {

bool IsHexDigit(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// Decodes one segment's escapes; false for a malformed one or a byte a file
// name of the page never needs.
bool DecodeSegment(const std::string& raw, std::string* out) {
  out->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    // Unsigned, so that bytes of UTF-8 names (0x80 and up) do not turn negative and fail the
    // control-byte check below.
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      // Both digits are checked first because std::stoi would throw on "zz" and accept a sign or a
      // space.
      if (i + 2 >= raw.size() || !IsHexDigit(raw[i + 1]) || !IsHexDigit(raw[i + 2])) return false;
      c = static_cast<unsigned char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    // Tested after decoding, so "%2F" is refused like a control byte. Decoding happens once:
    // "%252F" becomes the plain text "%2F".
    if (c < 0x20 || c == 0x7f || c == '/') return false;
    out->push_back(static_cast<char>(c));
  }
  // "%2e%2e" has become ".." by now and is refused here.
  return !out->empty() && (*out)[0] != '.';
}

std::string Extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  // A dot in a folder's name is no extension: "lib.v2/readme" gives "".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool PageFileFor(const std::string& path, std::string* relative) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") {
    *relative = "index.html";
    return true;
  }
  relative->clear();
  size_t start = 1;
  while (true) {
    // "/js/app.js" yields "js", then "app.js". For "/js/" the last segment is empty, which
    // DecodeSegment refuses; relative then still holds "js", so it means something only when the
    // result is true.
    const size_t end = path.find('/', start);
    std::string segment;
    if (!DecodeSegment(path.substr(start, end == std::string::npos ? std::string::npos : end - start), &segment)) {
      return false;
    }
    if (!relative->empty()) relative->push_back('/');
    *relative += segment;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string PageContentType(const std::string& relative) {
  static const std::vector<std::pair<std::string, std::string>> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
  };
  const std::string ext = Extension(relative);
  for (const auto& type : kTypes) {
    if (type.first == ext) return type.second;
  }
  return "application/octet-stream";
}

// The quotes are part of the value, so that EtagMatches can compare it with a header's tags as
// they stand.
std::string PageEtag(const std::string& content) { return "\"" + Sha256Hex(content).substr(0, 32) + "\""; }

bool EtagMatches(const std::string& ifNoneMatch, const std::string& etag) {
  size_t start = 0;
  // For W/"a", "b" the passes compare "a" and then "b". An empty header makes one pass with an
  // empty tag, which matches nothing.
  while (start <= ifNoneMatch.size()) {
    size_t end = ifNoneMatch.find(',', start);
    if (end == std::string::npos) end = ifNoneMatch.size();
    std::string tag = Trimmed(ifNoneMatch.substr(start, end - start));
    if (tag.compare(0, 2, "W/") == 0) tag.erase(0, 2);
    if (tag == "*" || tag == etag) return true;
    start = end + 1;
  }
  return false;
}

bool FromOwnPage(const std::string& secFetchSite, const std::string& origin, const std::string& host, bool overTls) {
  if (!secFetchSite.empty() && secFetchSite != "same-origin") return false;
  if (origin.empty()) return true;
  return !host.empty() && origin == std::string(overTls ? "https://" : "http://") + host;
}
