// The channel between an acceptor and the request process it hands a
// connection to: the descriptor, the turn and where the connection comes
// from arrive whole, and what cannot travel is refused before it is sent.
#include "handoff.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "gtest/gtest.h"

namespace {

// Opens both ends of a handoff channel for one test and closes them when it leaves scope. The
// tests send a turn into end 0 and receive it from end 1 within one process, then compare the
// fields and use the descriptor that came along. Others check that an oversized turn is refused
// with EMSGSIZE and that a closed channel yields -1.
struct Channel {
  int ends[2] = {-1, -1};
  Channel() { EXPECT_TRUE(TarnHandoffChannel(ends)); }
  ~Channel() {
    close(ends[0]);
    close(ends[1]);
  }
};

TEST(Handoff, ATurnAndItsOriginArriveWholeWithAWorkingDescriptor) {
  struct Case {
    const char* name;
    TarnConnectionOrigin origin;
    std::string carry;
  };
  const Case kCases[] = {
      {"the client's own socket", {}, ""},
      {"relayed over TLS", {true, "203.0.113.7", "192.0.2.1", 8443}, "GET / HTTP/1.1\r\n"},
      {"IPv6, port 65535", {true, "2001:db8::1234:5678:9abc:def0%eth0", "fe80::1", 65535}, std::string(65536, 'x')},
      {"longest addresses", {false, std::string(255, 'p'), std::string(255, 'l'), 1}, "z"},
  };
  for (const Case& c : kCases) {
    Channel channel;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TarnHandoffTurn sent;
    sent.kind = 1;
    sent.mayKeep = true;
    sent.origin = c.origin;
    sent.carry = c.carry;
    // The send returns before the receive starts on this same thread, so the channel has to hold a
    // whole turn, here up to 65536 carried bytes.
    ASSERT_TRUE(TarnHandoffSend(channel.ends[0], pair[0], sent)) << c.name << ": " << strerror(errno);
    // With the local copy closed, the byte written below can reach pair[1] only through the
    // received descriptor.
    close(pair[0]);
    TarnHandoffTurn got;
    const int fd = TarnHandoffReceive(channel.ends[1], &got);
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(got.kind, 1) << c.name;
    EXPECT_TRUE(got.mayKeep) << c.name;
    EXPECT_EQ(got.origin.overTls, c.origin.overTls) << c.name;
    EXPECT_EQ(got.origin.peerAddress, c.origin.peerAddress) << c.name;
    EXPECT_EQ(got.origin.localAddress, c.origin.localAddress) << c.name;
    EXPECT_EQ(got.origin.localPort, c.origin.localPort) << c.name;
    EXPECT_EQ(got.carry, c.carry) << c.name;
    ASSERT_EQ(write(fd, "k", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(pair[1], &byte, 1), 1);
    EXPECT_EQ(byte, 'k') << c.name;
    close(fd);
    close(pair[1]);
  }
}

TEST(Handoff, WhatCannotTravelIsRefusedBeforeItIsSent) {
  struct Case {
    const char* name;
    TarnConnectionOrigin origin;
    size_t carry;
  };
  // The address and port rows go just past what the test above sends: 256 characters against 255,
  // and 65536 against 65535.
  const Case kCases[] = {
      {"a peer address too long", {false, std::string(256, 'p'), "", 0}, 0},
      {"a local address too long", {false, "", std::string(256, 'l'), 0}, 0},
      {"a port beyond 65535", {false, "a", "b", 65536}, 0},
      {"a negative port", {false, "a", "b", -1}, 0},
      {"more carried than a turn holds", {}, kTarnHandoffCarryMax + 1},
  };
  for (const Case& c : kCases) {
    Channel channel;
    TarnHandoffTurn turn;
    turn.origin = c.origin;
    turn.carry.assign(c.carry, 'c');
    // Cleared so that EMSGSIZE can only come from this call.
    errno = 0;
    EXPECT_FALSE(TarnHandoffSend(channel.ends[0], 0, turn)) << c.name;
    EXPECT_EQ(errno, EMSGSIZE) << c.name;
  }
}

TEST(Handoff, AChannelClosedWithoutATurnGivesNoDescriptor) {
  Channel channel;
  close(channel.ends[0]);
  // Keeps the destructor from closing that number again, which another descriptor may have taken
  // by then.
  channel.ends[0] = -1;
  TarnHandoffTurn turn;
  EXPECT_EQ(TarnHandoffReceive(channel.ends[1], &turn), -1);
}

}  // namespace
