/* The least a fork-per-connection HTTP server can do, the ceiling the host's
 * figures are read against: one single-threaded parent that accepts and forks,
 * a child that reads one request (headers and Content-Length body), writes a
 * fixed 46-byte JSON reply with "Connection: close" and exits. Nothing is
 * parsed beyond that. Usage: minimal_fork_server PORT (127.0.0.1). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 46\r\nConnection: close\r\n\r\n"
    "{\"success\":true,\"data\":{\"mtime\":\"1700000000\"}}";

static void Serve(int fd) {
  char buffer[16384];
  size_t have = 0;
  long body = -1;
  size_t headerEnd = 0;
  while (have < sizeof buffer - 1) {
    const ssize_t n = read(fd, buffer + have, sizeof buffer - 1 - have);
    if (n <= 0) return;
    have += (size_t)n;
    buffer[have] = '\0';
    if (body < 0) {
      const char* end = strstr(buffer, "\r\n\r\n");
      if (end == NULL) continue;
      headerEnd = (size_t)(end - buffer) + 4;
      const char* length = strcasestr(buffer, "\r\nContent-Length:");
      body = length != NULL && length < end ? strtol(length + 17, NULL, 10) : 0;
    }
    if (have >= headerEnd + (size_t)body) break;
  }
  if (write(fd, kReply, sizeof kReply - 1) < 0) return;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: minimal_fork_server PORT\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(listenFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd, (struct sockaddr*)&address, sizeof address) != 0 || listen(listenFd, 1024) != 0) {
    perror("minimal_fork_server");
    return 1;
  }
  for (;;) {
    const int fd = accept4(listenFd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const pid_t pid = fork();
    if (pid == 0) {
      Serve(fd);
      _exit(0);
    }
    close(fd);
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
  }
}
