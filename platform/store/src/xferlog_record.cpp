/*
 * Carries a transfer claim through one datagram and renders it as one tab-separated log line. The
 * encoder writes a text header with byte counts, then the raw user and path; the decoder takes
 * that apart, checks each piece and fills the caller's claim only after all checks pass. The
 * formatter sets the identity passed in by its caller beside what the claim says. The socket and
 * log paths come from the global configuration, with defaults under the state directory.
 */
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarn/conf.h"
#include "tarn/strings.h"
#include "tarn/xferlog.h"

namespace {

const char kDatagramVersion[] = "1";
const size_t kMaxFieldBytes = TARN_XFER_MAX_FIELD;

// A decimal number written by TarnXferEncodeClaim: digits, an optional
// leading "-", nothing else.
bool ParseNumber(const std::string& text, long long* out) {
  // Twenty characters fit the longest 64-bit value, "-9223372036854775808". A twenty-digit number
  // beyond the range still passes here and strtoll clamps it to the limit; for the lengths and the
  // action, the decoder's range check then refuses it.
  if (text.empty() || text.size() > 20) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  char* end = nullptr;
  *out = strtoll(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

}  // namespace

const char* TarnXferActionName(int action) {
  switch (action) {
    case DORN_ACTION_UPLOAD:
      return "upload";
    case DORN_ACTION_DOWNLOAD:
      return "download";
    case DORN_ACTION_DELETE:
      return "delete";
    case DORN_ACTION_RENAME:
      return "rename";
    case DORN_ACTION_COPY:
      return "copy";
    case DORN_ACTION_MOVE:
      return "move";
    case DORN_ACTION_PROPERTIES:
      return "properties";
    case DORN_ACTION_PROPERTIES_RECURSIVE:
      return "properties-recursive";
    case DORN_ACTION_MKDIR:
      return "mkdir";
    default:
      return "unknown";
  }
}

std::string TarnXferLogSocketPath() {
  return TarnConfGlobal().GetOr("global", "xferlog_socket", TarnSettings::StateDir() + "/xferlog/socket");
}

std::string TarnXferLogFilePath() {
  return TarnConfGlobal().GetOr("global", "xferlog_file", TarnSettings::StateDir() + "/xferlog/xfer.log");
}

// "1 <user bytes> <path bytes> <size> <action> <folder>\n" and then the user
// and the path, byte for byte: lengths rather than separators, so names may
// hold any byte.
std::string TarnXferEncodeClaim(const TarnXferClaim& claim) {
  // User "bob", path "/a", size 5, action 2 and no folder give "1 3 2 5 2 0\n" followed by
  // "bob/a".
  std::string out = std::string(kDatagramVersion) + " " + std::to_string(claim.user.size()) + " " +
                    std::to_string(claim.path.size()) + " " + std::to_string(claim.size) + " " +
                    std::to_string(claim.action) + " " + (claim.isFolder ? "1" : "0") + "\n";
  out += claim.user;
  out += claim.path;
  return out;
}

bool TarnXferDecodeClaim(const char* data, size_t size, TarnXferClaim* out) {
  if (data == nullptr || out == nullptr) return false;
  const std::string whole(data, size);
  const size_t newline = whole.find('\n');
  // The first newline ends the header, so later ones belong to the names. The encoder's header
  // stays below 80 characters, well inside the limit.
  if (newline == std::string::npos || newline > 128) return false;
  const std::string header = whole.substr(0, newline);
  std::string fields[6];
  size_t start = 0;
  for (int i = 0; i < 6; ++i) {
    const size_t space = header.find(' ', start);
    const bool last = i == 5;
    // Exactly six fields: the first five must end at a space and the sixth must not contain one.
    if (last != (space == std::string::npos)) return false;
    fields[i] = header.substr(start, last ? std::string::npos : space - start);
    // After the last field this wraps to 0, which is not used again.
    start = space + 1;
  }
  long long userBytes = 0;
  long long pathBytes = 0;
  long long action = 0;
  TarnXferClaim claim;
  if (fields[0] != kDatagramVersion || !ParseNumber(fields[1], &userBytes) || !ParseNumber(fields[2], &pathBytes) ||
      !ParseNumber(fields[3], &claim.size) || !ParseNumber(fields[4], &action) ||
      (fields[5] != "0" && fields[5] != "1")) {
    return false;
  }
  // Bounding both lengths first keeps their sum from overflowing, and the action's bounds make its
  // cast to int lossless.
  if (userBytes < 0 || pathBytes < 0 || userBytes > static_cast<long long>(kMaxFieldBytes) ||
      pathBytes > static_cast<long long>(kMaxFieldBytes) || action < -1000000 || action > 1000000) {
    return false;
  }
  const size_t body = newline + 1;
  // The body must match the announced lengths exactly, so a truncated datagram or one with
  // trailing bytes is refused.
  if (whole.size() - body != static_cast<size_t>(userBytes + pathBytes)) return false;
  claim.user = whole.substr(body, static_cast<size_t>(userBytes));
  claim.path = whole.substr(body + static_cast<size_t>(userBytes));
  claim.action = static_cast<int>(action);
  claim.isFolder = fields[5] == "1";
  *out = claim;
  return true;
}

std::string TarnXferEscape(const std::string& bytes) { return TarnEscapeBytes(bytes); }

std::string TarnXferFormatLine(long long seconds, long nanoseconds, uid_t uid, pid_t pid, const std::string& uidName,
                               const TarnXferClaim& claim) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm utc;
  gmtime_r(&when, &utc);
  char stamp[64];
  // The division truncates, so 999999999 ns prints as .999 and never carries into the next second.
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
           utc.tm_hour, utc.tm_min, utc.tm_sec, nanoseconds / 1000000);
  std::string line = stamp;
  line += "\tuid=" + std::to_string(uid);
  line += "\tuser=" + TarnXferEscape(uidName);
  line += "\tpid=" + std::to_string(pid);
  // The number stays beside the name, so an action that prints as "unknown" can still be told
  // apart.
  line += "\taction=" + std::to_string(claim.action) + "\t" + TarnXferActionName(claim.action);
  line += std::string("\tfolder=") + (claim.isFolder ? "1" : "0");
  line += "\tsize=" + std::to_string(claim.size);
  line += "\tclaimed=" + TarnXferEscape(claim.user);
  line += "\tpath=" + TarnXferEscape(claim.path);
  return line;
}
