#include "tarn/notify.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "tarn/conf.h"

namespace {

struct Listener {
  int fd = -1;
  sockaddr_un address{};
  socklen_t length = 0;
  bool configured = false;
};

Listener& Cached() {
  static Listener listener;
  return listener;
}

void Open(Listener& listener) {
  listener = Listener();
  const std::string path = TarnConfGlobal().GetOr("global", "notify_socket", "");
  if (path.empty() || path.size() >= sizeof listener.address.sun_path) return;
  listener.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  listener.address.sun_family = AF_UNIX;
  memcpy(listener.address.sun_path, path.c_str(), path.size() + 1);
  listener.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  listener.configured = listener.fd >= 0;
}

// Opened on first use; a forked child opens its own (its inherited
// descriptors may have been closed), without a system call per notification.
// The walk's worker threads notify too, so the first use is made under a
// lock; a child starts with one thread, and with the lock made anew.
std::atomic<bool> g_open{false};
pthread_mutex_t g_openLock = PTHREAD_MUTEX_INITIALIZER;

Listener& TheListener() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] {
      g_open.store(false);
      g_openLock = PTHREAD_MUTEX_INITIALIZER;
    });
    return true;
  }();
  (void)registered;
  if (!g_open.load(std::memory_order_acquire)) {
    pthread_mutex_lock(&g_openLock);
    if (!g_open.load(std::memory_order_relaxed)) {
      Open(Cached());
      g_open.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_openLock);
  }
  return Cached();
}

}  // namespace

void TarnNotifyOpenNow(void) { TheListener(); }

int QLIBTarnNotify(const char* path, int event, int kind) {
  Listener& listener = TheListener();
  if (!listener.configured || path == nullptr) return 0;
  const std::string message = std::to_string(event) + " " + std::to_string(kind) + " " + path;
  const ssize_t sent = sendto(listener.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&listener.address), listener.length);
  return sent < 0 ? -1 : 0;
}
