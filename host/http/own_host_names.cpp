/*
 * Decides whether a Host header names this host. HostHeaderIsOurs splits the header, compares the
 * port, then treats the host as an address if it parses as one and as a name otherwise. Addresses
 * are compared as 16 bytes, so different spellings of one address are equal; names are compared in
 * the form ComparableName gives them. Being loopback is enough for a match only when the
 * connection itself arrived on a loopback address. No state is kept and DNS is not asked.
 */
#include "own_host_names.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace {

bool NameCharacter(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

// An IPv4 or IPv6 literal as 16 bytes, IPv4 mapped into IPv6 (a dual-stack
// socket reports an IPv4 client's connection that way).
bool AddressBytes(const std::string& text, unsigned char out[16]) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    memset(out, 0, 10);
    out[10] = 0xff;
    out[11] = 0xff;
    memcpy(out + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool IsMappedIpv4(const unsigned char bytes[16]) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(bytes, kMapped, sizeof kMapped) == 0;
}

bool IsLoopback(const unsigned char bytes[16]) {
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(bytes, kLoopback, 16) == 0 || (IsMappedIpv4(bytes) && bytes[12] == 127);
}

bool IsUnspecified(const unsigned char bytes[16]) {
  static const unsigned char kZero[16] = {};
  return memcmp(bytes, kZero, 16) == 0 || (IsMappedIpv4(bytes) && memcmp(bytes + 12, kZero, 4) == 0);
}

// The unspecified address (a host listening on every address) is no one's
// address: a browser would not be sent to it by a name of ours.
bool SameAddress(const unsigned char bytes[16], const std::string& text) {
  unsigned char other[16];
  // Text that is no address literal, such as a configured name or an empty listen address, matches
  // nothing.
  return AddressBytes(text, other) && !IsUnspecified(other) && memcmp(bytes, other, 16) == 0;
}

std::string ComparableName(const std::string& name) {
  std::string out = name;
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The root dot is dropped, so "NAS.lan." and "nas.lan" compare equal.
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool EndsWith(const std::string& text, const std::string& end) {
  // Strictly longer: ".localhost" with nothing before the dot is no match.
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool OurAddress(const unsigned char bytes[16], const OwnHostNames& own, bool reachedOnLoopback) {
  if (SameAddress(bytes, own.localAddress) || SameAddress(bytes, own.listenAddress)) return true;
  if (reachedOnLoopback && IsLoopback(bytes)) return true;
  for (const std::string& entry : own.configured) {
    if (SameAddress(bytes, entry)) return true;
  }
  return false;
}

bool OurName(const std::string& host, const OwnHostNames& own, bool reachedOnLoopback) {
  const std::string name = ComparableName(host);
  // A host of "." passes the character check but is empty once its dot is dropped; it must not
  // match an entry that is empty too.
  if (name.empty()) return false;
  // Browsers resolve these to loopback themselves and never ask DNS, so no
  // other site can lend its page one of them.
  if (reachedOnLoopback && (name == "localhost" || EndsWith(name, ".localhost"))) return true;
  const std::string machine = ComparableName(own.machineName);
  // With the machine name "nas.example.lan", both that and "nas" match. Without a dot, find gives
  // npos and substr returns the whole name.
  if (!machine.empty() && (name == machine || name == machine.substr(0, machine.find('.')))) return true;
  for (const std::string& entry : own.configured) {
    if (ComparableName(entry) == name) return true;
  }
  return false;
}

}  // namespace

bool SplitHostHeader(const std::string& header, std::string* host, std::string* port, bool* bracketed) {
  std::string rest;
  *bracketed = !header.empty() && header.front() == '[';
  if (*bracketed) {
    // "[::1]:8080" has its bracket at 4, which gives the host "::1" and the rest ":8080".
    const size_t close = header.find(']');
    if (close == std::string::npos) return false;
    *host = header.substr(1, close - 1);
    rest = header.substr(close + 1);
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, host->c_str(), bytes) != 1) return false;
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves an
    // empty host, and "fe80::1" a port that is not digits.
    const size_t colon = header.find(':');
    *host = header.substr(0, colon);
    if (colon != std::string::npos) rest = header.substr(colon);
    if (host->empty() || host->size() > 253) return false;
    for (char c : *host) {
      if (!NameCharacter(c)) return false;
    }
  }
  port->clear();
  if (rest.empty()) return true;
  // At most a colon and five digits, as in ":65535", which also keeps std::stoi in
  // HostHeaderIsOurs from overflowing.
  if (rest.front() != ':' || rest.size() > 6) return false;
  *port = rest.substr(1);
  for (char c : *port) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool HostHeaderIsOurs(const std::string& header, const OwnHostNames& own) {
  if (header.empty()) return true;
  std::string host;
  std::string port;
  bool bracketed = false;
  if (!SplitHostHeader(header, &host, &port, &bracketed)) return false;
  // An empty port ("nas:") is the scheme's default, as no port is.
  if (!port.empty() && std::stoi(port) != own.localPort) return false;
  unsigned char local[16];
  // A local address that is empty or unreadable counts as not loopback, which withholds the
  // localhost names.
  const bool reachedOnLoopback = AddressBytes(own.localAddress, local) && IsLoopback(local);
  unsigned char bytes[16];
  if (AddressBytes(host, bytes)) return OurAddress(bytes, own, reachedOnLoopback);
  return !bracketed && OurName(host, own, reachedOnLoopback);
}

std::string OwnHostNameEntry(const std::string& entry) {
  unsigned char bytes[16];
  // Brackets are taken off because SplitHostHeader hands over the host without them: "[::1]" is
  // kept as "::1".
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
    const std::string inside = entry.substr(1, entry.size() - 2);
    return inet_pton(AF_INET6, inside.c_str(), bytes) == 1 && !IsUnspecified(bytes) ? inside : "";
  }
  if (AddressBytes(entry, bytes)) return IsUnspecified(bytes) ? "" : entry;
  if (entry.empty() || entry.size() > 253) return "";
  for (char c : entry) {
    if (!NameCharacter(c)) return "";
  }
  return ComparableName(entry);
}
