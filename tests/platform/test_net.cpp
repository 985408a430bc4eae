// Accepted connections have Nagle switched off without a system call of the
// accepting process: they take the option from the listening socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net.h"
#include "test_support.h"

namespace {

TEST(TarnNetAccept, AcceptedConnectionsHaveNoDelay) {
  std::string reason;
  const int listenFd = TarnNetListen("127.0.0.1", 0, 8, &reason);
  ASSERT_GE(listenFd, 0) << reason;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(TarnNetLocalPort(listenFd)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = TarnNetAccept(listenFd);
    if (fd < 0) usleep(10000);
  }
  ASSERT_GE(fd, 0);
  int value = 0;
  socklen_t size = sizeof value;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  EXPECT_NE(value, 0);
  close(fd);
  close(client);
  close(listenFd);
}

}  // namespace
