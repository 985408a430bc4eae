// Which Host headers name this host: the pure decision, as a table over a
// host listening on loopback, on every address and on one LAN address.
#include "own_host_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

OwnHostNames Listening(const std::string& listen, const std::string& local) {
  OwnHostNames own;
  own.configured = {"files.example.org", "192.0.2.50", "2001:db8::50"};
  own.machineName = "Nas7.home.arpa";
  own.listenAddress = listen;
  own.localAddress = local;
  own.localPort = 8631;
  return own;
}

TEST(OwnHostNames, OnlyTheHostsNamesAndAddressesWithItsPort) {
  const OwnHostNames loopback = Listening("127.0.0.1", "127.0.0.1");
  const OwnHostNames everywhereV6 = Listening("::", "::ffff:192.168.1.5");
  const OwnHostNames lan = Listening("192.168.1.5", "192.168.1.5");
  struct Case {
    const OwnHostNames* own;
    std::string header;
    bool ours;
  };
  const std::vector<Case> cases = {
      // HTTP/1.0 clients send none; curl sends the address it was given.
      {&loopback, "", true},
      {&loopback, "127.0.0.1:8631", true},
      {&loopback, "127.0.0.1", true},
      {&loopback, "127.0.0.1:", true},
      {&loopback, "localhost:8631", true},
      {&loopback, "LocalHost.:8631", true},
      {&loopback, "app.localhost:8631", true},
      {&loopback, "[::1]:8631", true},
      {&loopback, "[0:0::1]", true},
      {&loopback, "127.0.0.2:8631", true},
      {&loopback, "nas7:8631", true},
      {&loopback, "NAS7.home.arpa", true},
      {&loopback, "files.example.org.:8631", true},
      {&loopback, "[2001:db8::50]:8631", true},
      {&loopback, "192.0.2.50", true},
      // A rebinding page sends its own name; a port of another service.
      {&loopback, "evil.example:8631", false},
      {&loopback, "localhost.evil.example:8631", false},
      {&loopback, "nas7.evil.example", false},
      {&loopback, "127.0.0.1:80", false},
      {&loopback, "localhost:08632", false},
      {&loopback, "localhost:99999999", false},
      {&loopback, "127.0.0.1:8631:8631", false},
      {&loopback, "localhost:86x1", false},
      {&loopback, "::1", false},
      {&loopback, "[::1", false},
      {&loopback, "[nas7]", false},
      {&loopback, "[::1]x", false},
      {&loopback, "a\"b", false},
      {&loopback, "127.0.0.1, evil.example", false},  // two Host headers, joined
      {&loopback, "0.0.0.0:8631", false},
      {&loopback, "localhostx", false},
      // Every address: the one the connection reached, an IPv4 client on a
      // dual-stack socket too; loopback names only over loopback.
      {&everywhereV6, "192.168.1.5:8631", true},
      {&everywhereV6, "[::ffff:192.168.1.5]:8631", true},
      {&everywhereV6, "192.168.1.6:8631", false},
      {&everywhereV6, "[::]:8631", false},
      {&everywhereV6, "localhost:8631", false},
      {&everywhereV6, "127.0.0.1:8631", false},
      {&everywhereV6, "nas7:8631", true},
      {&lan, "192.168.1.5:8631", true},
      {&lan, "localhost:8631", false},
      {&lan, "[::1]:8631", false},
      {&lan, "files.example.org", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostHeaderIsOurs(c.header, *c.own), c.ours) << c.header << " at " << c.own->localAddress;
  }
}

TEST(OwnHostNames, AHostNamesEntryIsANameOrAnAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Files.Example.org.", "files.example.org"},
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8::7]", "2001:db8::7"},
      {"2001:db8::7", "2001:db8::7"},
      {"nas_1", "nas_1"},
      {"0.0.0.0", ""},
      {"[::]", ""},
      {"nas:8631", ""},
      {"a/b", ""},
      {"[nas]", ""},
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnHostNameEntry(c.first), c.second) << c.first;
}

}  // namespace
