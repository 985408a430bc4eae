/*
 * Sends a state string as one datagram to the socket the environment names, and sorts pending
 * signals into stop and reload flags. The reload notice adds a timestamp and goes out through the
 * same send. Nothing is kept between calls.
 */
#include "service_manager.h"

#include <signal.h>
#include <stddef.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

bool TarnServiceNotify(const char* state) {
  const char* name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = strlen(name);
  if (length >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, name, length);
  // An abstract name starts with a NUL byte and is not terminated.
  if (name[0] == '@') address.sun_path[0] = '\0';
  // A path counts its terminator; an abstract name does not, as a further NUL would become part of
  // it. With sun_path at offset 2, "/run/n" gives 2+6+1 = 9 and "@n" gives 2+2 = 4.
  const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/'));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const size_t size = strlen(state);
  const ssize_t sent =
      sendto(fd, state, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), addressLength);
  close(fd);
  return sent == static_cast<ssize_t>(size);
}

bool TarnServiceNotifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long long usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  const std::string state = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
  return TarnServiceNotify(state.c_str());
}

TarnServiceSignals TarnServiceSignalsRead(int fd) {
  TarnServiceSignals signals;
  signalfd_siginfo info{};
  // Reads until nothing is pending, so both flags can be set by one call; the descriptor must be
  // non-blocking or this would hang.
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGHUP) {
      signals.reload = true;
    } else {
      signals.stop = true;
    }
  }
  return signals;
}
