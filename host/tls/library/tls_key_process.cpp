#include "tls_key_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include "net.h"
#include "supervise.h"
#include "tarn/log.h"
#include "tls_certificate.h"
#include "tls_files.h"
#include "tls_key_wire.h"
#include "tls_server.h"

namespace {

const long long kReadyWaitMs = 60000;
// A key process that fails its preparation when restarted is tried again
// after this long (a disk that is full, a file that is being replaced).
const long long kRetryMs = 30000;
// A key process that ends this soon after its start is started again after
// this long, so that one failing at once does not turn into a fork loop;
// one that ran longer is started again at once, while request processes
// wait for its socket.
const long long kQuickEndMs = 1000;
// At most this many request processes in the middle of a handshake at once.
const int kMaxChannels = 4096;

void LogRenewed(const std::string& why, const TarnTlsCertificateInfo& made) {
  TarnLog(LOG_NOTICE, "tarn-webapi: renewed the TLS certificate for the same key (%s): valid until %s, SHA-256 %s",
          why.c_str(), TarnTlsDate(made.notAfter).c_str(), made.fingerprint.c_str());
}

// Checks the certificate and key, makes the own ones when they are not
// usable and renews the own certificate, for the same key, near its end;
// then loads the key.
bool PrepareFiles(const TarnTlsKeyPlan& plan, TarnTlsPrivateKey* key, std::string* reason) {
  bool renew = false;
  std::string why;
  const long long now = static_cast<long long>(time(nullptr));
  const bool usable = TarnTlsCheckKeyPlan(plan, now, &renew, &why);
  if (!plan.selfSigned) {
    if (!usable) *reason = why;
    return usable && key->Load(plan.keyPath, reason);
  }
  if (!usable) {
    if (access(plan.certificatePath.c_str(), F_OK) == 0) {
      TarnLog(LOG_NOTICE, "tarn-webapi: making a new TLS key and certificate: %s", why.c_str());
    }
    return TarnTlsMakeSelfSigned(plan.certificatePath, plan.keyPath, TarnTlsMachineNames(), plan.validDays, reason) &&
           key->Load(plan.keyPath, reason);
  }
  if (!key->Load(plan.keyPath, reason)) return false;
  if (!renew) return true;
  TarnTlsCertificateInfo info;
  TarnTlsReadCertificate(plan.certificatePath, now, &info, &why);
  why = "it ends on " + TarnTlsDate(info.notAfter);
  TarnTlsCertificateInfo made;
  if (!TarnTlsRenewSelfSigned(plan.certificatePath, key->get(), TarnTlsMachineNames(), plan.validDays, &made, reason)) {
    return false;
  }
  LogRenewed(why, made);
  return true;
}

int ListenOn(const std::string& path, std::string* reason) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *reason = path + ": the key socket's path is too long";
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const mode_t previous = umask(0077);
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  chmod(path.c_str(), 0600) == 0 && listen(fd, 256) == 0;
  umask(previous);
  if (!ok) {
    *reason = path + ": cannot listen (" + strerror(errno) + ")";
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

void Report(int fd, const std::string& text) {
  const std::string line = text + "\n";
  static_cast<void>(write(fd, line.data(), line.size()));
}

// One request, one reply; false when the channel is to be closed.
bool Answer(int channel, gnutls_privkey_t key) {
  unsigned char in[kTarnTlsKeyMessageMax];
  const ssize_t n = recv(channel, in, sizeof in, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  TarnTlsKeyRequest request;
  if (n < static_cast<ssize_t>(sizeof request)) return false;
  memcpy(&request, in, sizeof request);
  if (request.size != static_cast<size_t>(n) - sizeof request) return false;
  const gnutls_datum_t data = {in + sizeof request, request.size};
  gnutls_datum_t signature = {nullptr, 0};
  const auto algorithm = static_cast<gnutls_sign_algorithm_t>(request.algorithm);
  int rc = GNUTLS_E_INVALID_REQUEST;
  if (request.op == kTarnTlsSignData) rc = gnutls_privkey_sign_data2(key, algorithm, request.flags, &data, &signature);
  if (request.op == kTarnTlsSignHash) rc = gnutls_privkey_sign_hash2(key, algorithm, request.flags, &data, &signature);
  unsigned char out[kTarnTlsKeyMessageMax];
  TarnTlsKeyReply reply = {rc < 0 ? rc : 0, 0};
  if (rc >= 0 && signature.size <= sizeof out - sizeof reply) {
    reply.size = signature.size;
    memcpy(out + sizeof reply, signature.data, signature.size);
  } else if (rc >= 0) {
    reply.status = GNUTLS_E_SHORT_MEMORY_BUFFER;
  }
  gnutls_free(signature.data);
  memcpy(out, &reply, sizeof reply);
  return send(channel, out, sizeof reply + reply.size, MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
}

// Looks at the certificate every plan.renewCheckMs while the host runs. The
// own one is signed anew when it is within renewDays of its end or cannot
// serve with the key this process holds; the key stays the same, so every
// chain an acceptor or a request process holds, before or after the switch,
// is one this process signs for. A configured one is never changed: within
// renewDays of its end a warning is logged, at most once a day.
class RenewalCheck {
 public:
  RenewalCheck(const TarnTlsKeyPlan& plan, gnutls_privkey_t key)
      : plan_(plan), key_(key), nextMs_(TarnNowMs() + plan.renewCheckMs) {}

  // Until the next look, for epoll_wait.
  int WaitMs() const {
    return static_cast<int>(std::min<long long>(std::max(0LL, nextMs_ - TarnNowMs()), 24LL * 3600 * 1000));
  }

  void RunWhenDue() {
    const long long nowMs = TarnNowMs();
    if (nowMs < nextMs_) return;
    nextMs_ = nowMs + plan_.renewCheckMs;
    const long long now = static_cast<long long>(time(nullptr));
    std::string why;
    if (!Due(now, &why)) return;
    if (!plan_.selfSigned) {
      if (lastWarningMs_ < 0 || nowMs - lastWarningMs_ >= kWarningIntervalMs) {
        TarnLog(LOG_WARNING, "tarn-webapi: the configured TLS certificate %s: %s; replace it and restart the host",
                plan_.certificatePath.c_str(), why.c_str());
        lastWarningMs_ = nowMs;
      }
      return;
    }
    TarnTlsCertificateInfo made;
    std::string reason;
    if (!TarnTlsRenewSelfSigned(plan_.certificatePath, key_, TarnTlsMachineNames(), plan_.validDays, &made, &reason)) {
      TarnLog(LOG_ERR, "tarn-webapi: cannot renew the TLS certificate (%s): %s", why.c_str(), reason.c_str());
      return;
    }
    LogRenewed(why, made);
  }

 private:
  static const long long kWarningIntervalMs = 24LL * 3600 * 1000;

  // False when the certificate may stay as it is; else true, and why not.
  bool Due(long long now, std::string* why) const {
    TarnTlsCertificateInfo info;
    if (!TarnTlsReadCertificate(plan_.certificatePath, now, &info, why)) return true;
    if (plan_.selfSigned && !TarnTlsCertificateIsForKey(plan_.certificatePath, key_, "the host's key", why)) {
      return true;
    }
    if (info.notAfter - now >= static_cast<long long>(plan_.renewDays) * 86400) return false;
    *why = "it ends on " + TarnTlsDate(info.notAfter);
    return true;
  }

  const TarnTlsKeyPlan& plan_;
  gnutls_privkey_t key_;
  long long nextMs_;
  long long lastWarningMs_ = -1;
};

// Signs for request processes until it is stopped, and looks at the
// certificate on the way. Only connections of its own user are served: a
// request process that has switched to a login user could not enter the
// folder of the socket, and is refused here too.
void Serve(int listenFd, gnutls_privkey_t key, RenewalCheck* renewal) {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listenFd;
  if (epollFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &event) != 0) return;
  int channels = 0;
  epoll_event ready[64];
  while (true) {
    const int count = epoll_wait(epollFd, ready, 64, renewal->WaitMs());
    if (count < 0 && errno != EINTR) return;
    renewal->RunWhenDue();
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listenFd) {
        const int channel = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (channel < 0) continue;
        ucred peer{};
        socklen_t size = sizeof peer;
        epoll_event added{};
        added.events = EPOLLIN;
        added.data.fd = channel;
        if (channels >= kMaxChannels || getsockopt(channel, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != geteuid() || epoll_ctl(epollFd, EPOLL_CTL_ADD, channel, &added) != 0) {
          close(channel);
          continue;
        }
        ++channels;
      } else if ((ready[i].events & (EPOLLHUP | EPOLLERR)) != 0 || !Answer(fd, key)) {
        close(fd);  // leaves the epoll set with it
        --channels;
      }
    }
  }
}

[[noreturn]] void RunKeyProcess(const TarnTlsKeyPlan& plan, int reportFd) {
  TarnProcSetName("tarn-tlskey");
  // Neither a core dump nor another process of this user may read the key
  // out of this process.
  prctl(PR_SET_DUMPABLE, 0);
  std::string reason;
  TarnTlsPrivateKey key;
  int listenFd = -1;
  if (PrepareFiles(plan, &key, &reason)) listenFd = ListenOn(plan.socketPath, &reason);
  Report(reportFd, listenFd >= 0 ? "ok" : reason);
  close(reportFd);
  if (listenFd < 0) _exit(1);
  RenewalCheck renewal(plan, key.get());
  Serve(listenFd, key.get(), &renewal);
  _exit(1);
}

// The first line the key process writes: "ok", or why it cannot serve.
bool ReadReport(int fd, std::string* reason) {
  std::string text;
  const long long deadline = TarnNowMs() + kReadyWaitMs;
  char buffer[512];
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = TarnNetReadUntil(fd, buffer, sizeof buffer, deadline);
    if (n == kTarnNetTimedOut) {
      *reason = "the TLS key process did not get ready in time";
      return false;
    }
    if (n <= 0) {
      *reason = text.empty() ? "the TLS key process ended before it was ready" : text;
      return false;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  text.erase(text.find('\n'));
  if (text == "ok") return true;
  *reason = text;
  return false;
}

// Forks the key process; its pid (-1 on failure) and, in *report, the read end
// of its report.
pid_t ForkKeyProcess(const TarnTlsKeyPlan& plan, int* report) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t keeper = getpid();
  const pid_t pid = TarnProcForkWorker();
  if (pid == 0) {
    close(fds[0]);
    if (!TarnProcStopWithParent(SIGKILL, keeper)) _exit(0);
    RunKeyProcess(plan, fds[1]);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *report = fds[0];
  return pid;
}

// Starts the key process, and again whenever it ends, and rotates the
// ticket key. The first key process's report goes to firstReport (-1: a
// keeper started again, which logs what goes wrong itself).
[[noreturn]] void RunKeeper(const TarnTlsKeyPlan& plan, TarnTlsTicketKeys* tickets, int firstReport) {
  TarnProcSetName("tarn-tlskeep");
  // A keeper started again keeps the rotation's pace: the key's age is in
  // the shared memory.
  long long rotateAtMs = (tickets != nullptr ? tickets->RotatedAtMs() : TarnNowMs()) + plan.ticketRotationMs;
  while (true) {
    int report = -1;
    const long long startedMs = TarnNowMs();
    const pid_t child = ForkKeyProcess(plan, &report);
    std::string reason = "cannot fork the TLS key process";
    const bool ready = child > 0 && ReadReport(report, &reason);
    if (report >= 0) close(report);
    if (firstReport >= 0) {
      Report(firstReport, ready ? "ok" : reason);
      close(firstReport);
      firstReport = -1;
      if (!ready) _exit(1);
    } else if (!ready) {
      TarnLog(LOG_ERR, "tarn-webapi: the TLS key process cannot start: %s", reason.c_str());
    }
    const int handle = child > 0 ? TarnProcOpenHandle(child) : -1;
    const long long retryAtMs = TarnNowMs() + kRetryMs;
    while (true) {
      const long long now = TarnNowMs();
      if (tickets != nullptr && now >= rotateAtMs) {
        if (!tickets->Rotate()) TarnLog(LOG_ERR, "tarn-webapi: cannot make a new session-ticket key");
        rotateAtMs = now + plan.ticketRotationMs;
      }
      long long waitMs = rotateAtMs - now;
      if (handle < 0) {
        if (now >= retryAtMs) break;
        waitMs = std::min(waitMs, retryAtMs - now);
      }
      bool ended = false;
      TarnWaitReadable(&handle, &ended, 1, static_cast<int>(std::max(0LL, waitMs)));
      if (ended) break;
    }
    if (handle >= 0) close(handle);
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    const bool quick = TarnNowMs() - startedMs < kQuickEndMs;
    if (child > 0) {
      TarnLog(LOG_ERR, "tarn-webapi: the TLS key process ended; starting it again%s", quick ? " in a second" : "");
    }
    if (quick || child <= 0) TarnSleepMs(kQuickEndMs);
  }
}

}  // namespace

bool TarnTlsCheckKeyPlan(const TarnTlsKeyPlan& plan, long long now, bool* renew, std::string* reason) {
  *renew = false;
  TarnTlsCertificateInfo info;
  if (!TarnTlsReadCertificate(plan.certificatePath, now, &info, reason)) return false;
  struct stat keyStat {};
  if (stat(plan.keyPath.c_str(), &keyStat) != 0) {
    *reason = plan.keyPath + ": " + strerror(errno);
    return false;
  }
  // The own key is private to the host's user; a configured one may also be
  // root's and readable by a group (such as the ssl-cert group), never by all.
  const bool owner = keyStat.st_uid == geteuid() || (!plan.selfSigned && keyStat.st_uid == 0);
  const bool private_ = (keyStat.st_mode & (plan.selfSigned ? 077 : 007)) == 0;
  if (!owner || !private_) {
    *reason = plan.keyPath + (plan.selfSigned ? ": the key must be the host user's, mode 0600"
                                              : ": the key must not be readable by every user");
    return false;
  }
  if (!TarnTlsKeyMatchesCertificate(plan.certificatePath, plan.keyPath, reason)) return false;
  *renew = info.notAfter - now < static_cast<long long>(plan.renewDays) * 86400;
  return true;
}

pid_t TarnTlsRestartKeeper(const TarnTlsKeyPlan& plan, TarnTlsTicketKeys* tickets) {
  const pid_t supervisor = getpid();
  const pid_t keeper = TarnProcForkWorker();
  if (keeper == 0) {
    if (!TarnProcStopWithParent(SIGTERM, supervisor)) _exit(0);
    // Forked after the supervisor opened its listening sockets, its
    // acceptors' handles and the rest: neither it nor its key process keeps
    // any of them (a listening socket held here would outlive the host's
    // stop). The ticket keys are shared memory, not a descriptor.
    TarnProcCloseDescriptorsFrom(3);
    RunKeeper(plan, tickets, -1);
  }
  return keeper;
}

pid_t TarnTlsStartKeyProcess(const TarnTlsKeyPlan& plan, TarnTlsTicketKeys* tickets, std::string* reason) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *reason = std::string("cannot start the TLS key process: ") + strerror(errno);
    return -1;
  }
  const pid_t supervisor = getpid();
  const pid_t keeper = TarnProcForkWorker();
  if (keeper == 0) {
    close(fds[0]);
    if (!TarnProcStopWithParent(SIGTERM, supervisor)) _exit(0);
    RunKeeper(plan, tickets, fds[1]);
  }
  close(fds[1]);
  if (keeper < 0) {
    close(fds[0]);
    *reason = std::string("cannot start the TLS key process: ") + strerror(errno);
    return -1;
  }
  const bool ready = ReadReport(fds[0], reason);
  close(fds[0]);
  if (!ready) {
    kill(keeper, SIGKILL);
    waitpid(keeper, nullptr, 0);
    return -1;
  }
  return keeper;
}
