// Which Host headers the host answers: its own names and addresses only. A
// page of another site that makes its own name resolve to this host's
// address (DNS rebinding) reaches the host with that name in Host, and is
// refused before any login, page or API work.
#pragma once

#include <string>
#include <vector>

struct OwnHostNames {
  std::vector<std::string> configured;  // host_names: names and addresses, checked at start
  std::string machineName;              // gethostname(); its first label counts too
  std::string listenAddress;            // listen_address (the unspecified address names nothing)
  std::string localAddress;             // the address this connection reached
  int localPort = 0;                    // the port this connection reached
};

// The host part ("nas", "192.0.2.7", "::1" without its brackets) and the
// port text of a Host header value; false when it is neither a name nor an
// address literal (an IPv6 address only in brackets), or the port is not
// digits.
bool SplitHostHeader(const std::string& header, std::string* host, std::string* port, bool* bracketed);

// True for a request without a Host header (HTTP/1.0 clients) and for one
// whose host is ours: the connection's local address, listen_address,
// localhost (and names under .localhost) and any loopback address for a
// connection that reached a loopback address, the machine's name, or one of
// host_names; names compared without case and a trailing dot. A port, when
// the header has one, must be the connection's.
bool HostHeaderIsOurs(const std::string& header, const OwnHostNames& own);

// A host_names entry as the check compares it; "" when it is neither a name
// nor an address literal.
std::string OwnHostNameEntry(const std::string& entry);
