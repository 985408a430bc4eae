// GnuTLS: it builds on nettle, which the host links already, and it lets the
// private key be an outside one (gnutls_privkey_import_ext4) whose signing we
// hand to the key process, so the key never enters a request process.
#include "tls_server.h"

#include <fcntl.h>
#include <gnutls/abstract.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "net.h"
#include "random.h"
#include "supervise.h"
#include "tls_files.h"
#include "tls_key_wire.h"

namespace {

// TLS 1.2 and 1.3 only; forward-secret key exchange and AEAD ciphers only;
// no compression (GnuTLS has none) and, from the server, no renegotiation
// (a client's attempt ends the connection, see ReadUntil).
const char kPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-RSA-SHA224:-SIGN-ECDSA-SHA224:%SERVER_PRECEDENCE";

// How long a request process waits for the key process's signature, and
// for the key process to listen again after its keeper restarted it.
const int kKeyWaitSeconds = 5;
const long long kConnectRetryMs = 20;

}  // namespace

// The private key as the request process sees it: a public key and a channel
// to the key process. Each process opens its own channel on the first
// signature of a handshake (a resumed one needs none) and closes it right
// after the handshake. One opened by another process is never used: the
// key process answers on a channel in the order it is asked, so two
// processes sharing one would read each other's signatures.
struct TarnTlsServer::RemoteKey {
  std::string socketPath;
  gnutls_pk_algorithm_t algorithm = GNUTLS_PK_UNKNOWN;
  unsigned bits = 0;
  int channel = -1;
  pid_t opener = -1;          // the process that opened channel
  long long deadlineMs = -1;  // the handshake's, when one runs

  void Close() {
    if (channel >= 0) close(channel);
    channel = -1;
  }

  // How long to wait for the key process: kKeyWaitSeconds, within the
  // handshake's deadline.
  long long WaitDeadlineMs() const {
    const long long wait = TarnNowMs() + kKeyWaitSeconds * 1000LL;
    return deadlineMs >= 0 && deadlineMs < wait ? deadlineMs : wait;
  }

  // Connects to the key process. While its keeper starts it again the
  // socket is missing or refuses; that is waited out until the deadline.
  bool Open(long long waitUntilMs) {
    if (channel >= 0 && opener == getpid()) return true;
    // Inherited from the process that forked this one: its copy stays its own.
    Close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    while (true) {
      channel = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (channel < 0) return false;
      const timeval wait = {kKeyWaitSeconds, 0};
      setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      setsockopt(channel, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      if (connect(channel, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        opener = getpid();
        return true;
      }
      const bool restarting = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;
      Close();
      if (!restarting || TarnNowMs() + kConnectRetryMs > waitUntilMs) return false;
      TarnSleepMs(kConnectRetryMs);
    }
  }

  // One request and its reply on the open channel: the reply's length, -1
  // when the channel broke (the key process ended, say), -2 when the key
  // process did not answer in time.
  ssize_t Exchange(unsigned char* message, size_t length, size_t capacity) {
    ssize_t n = send(channel, message, length, MSG_NOSIGNAL);
    if (n > 0) n = recv(channel, message, capacity, 0);
    if (n > 0) return n;
    const bool late = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    Close();
    return late ? -2 : -1;
  }

  int Sign(TarnTlsKeyOp op, gnutls_sign_algorithm_t algo, unsigned flags, const gnutls_datum_t* data,
           gnutls_datum_t* signature) {
    TarnTlsKeyRequest request = {op, static_cast<int32_t>(algo), flags, data->size};
    unsigned char message[kTarnTlsKeyMessageMax];
    if (data->size > sizeof message - sizeof request) return GNUTLS_E_PK_SIGN_FAILED;
    const size_t length = sizeof request + data->size;
    const long long waitUntilMs = WaitDeadlineMs();
    ssize_t n = -1;
    // A channel that breaks is opened once more: a key process started
    // again by its keeper serves the same key.
    for (int attempt = 0; attempt < 2 && n == -1; ++attempt) {
      if (!Open(waitUntilMs)) return GNUTLS_E_PK_SIGN_FAILED;
      memcpy(message, &request, sizeof request);
      memcpy(message + sizeof request, data->data, data->size);
      n = Exchange(message, length, sizeof message);
    }
    TarnTlsKeyReply reply;
    if (n < static_cast<ssize_t>(sizeof reply)) {
      Close();
      return GNUTLS_E_PK_SIGN_FAILED;
    }
    memcpy(&reply, message, sizeof reply);
    if (reply.status < 0) return reply.status;
    if (reply.size != static_cast<size_t>(n) - sizeof reply) return GNUTLS_E_PK_SIGN_FAILED;
    signature->data = static_cast<unsigned char*>(gnutls_malloc(reply.size));
    if (signature->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
    memcpy(signature->data, message + sizeof reply, reply.size);
    signature->size = reply.size;
    return 0;
  }
};

namespace {

using RemoteKey = TarnTlsServer::RemoteKey;

int SignData(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned flags, const gnutls_datum_t* data,
             gnutls_datum_t* signature) {
  return static_cast<RemoteKey*>(userdata)->Sign(kTarnTlsSignData, algo, flags, data, signature);
}

int SignHash(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned flags, const gnutls_datum_t* hash,
             gnutls_datum_t* signature) {
  return static_cast<RemoteKey*>(userdata)->Sign(kTarnTlsSignHash, algo, flags, hash, signature);
}

int KeyInfo(gnutls_privkey_t, unsigned flags, void* userdata) {
  const auto* key = static_cast<const RemoteKey*>(userdata);
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return key->algorithm;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return static_cast<int>(key->bits);
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
    const auto sign = static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags));
    return gnutls_sign_supports_pk_algorithm(sign, key->algorithm) ? 1 : 0;
  }
  return GNUTLS_E_UNKNOWN_ALGORITHM;
}

}  // namespace

struct TarnTlsTicketKeys::Shared {
  std::atomic<unsigned> current;
  std::atomic<long long> madeAtMs;
  unsigned char keys[2][kKeySize];
};

TarnTlsTicketKeys::~TarnTlsTicketKeys() {
  if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
}

bool TarnTlsTicketKeys::Create() {
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  shared_ = new (memory) Shared();
  shared_->current.store(0);
  shared_->madeAtMs.store(TarnNowMs());
  return TarnRandomBytes(shared_->keys[0], kKeySize);
}

bool TarnTlsTicketKeys::Rotate() {
  if (shared_ == nullptr) return false;
  const unsigned next = 1 - shared_->current.load();
  if (!TarnRandomBytes(shared_->keys[next], kKeySize)) return false;
  shared_->current.store(next);
  shared_->madeAtMs.store(TarnNowMs());
  return true;
}

long long TarnTlsTicketKeys::RotatedAtMs() const { return shared_ == nullptr ? TarnNowMs() : shared_->madeAtMs.load(); }

bool TarnTlsTicketKeys::Current(unsigned char* out, size_t size) const {
  if (shared_ == nullptr || size != kKeySize) return false;
  memcpy(out, shared_->keys[shared_->current.load()], kKeySize);
  return true;
}

TarnTlsServer::TarnTlsServer() : remote_(new RemoteKey) {}

TarnTlsServer::~TarnTlsServer() {
  FreeCredentials();
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  delete remote_;
}

void TarnTlsServer::FreeCredentials() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  credentials_ = nullptr;
  delete[] chain_;  // its certificates were the credentials', freed with them
  chain_ = nullptr;
}

bool TarnTlsServer::Load(const std::string& certificatePath, const std::string& keySocketPath,
                         const TarnTlsTicketKeys* tickets, std::string* reason) {
  tickets_ = tickets;
  remote_->socketPath = keySocketPath;
  const int rc = gnutls_priority_init2(&priority_, kPriorities, nullptr, 0);
  if (rc < 0) {
    *reason = std::string("TLS: ") + gnutls_strerror(rc);
    return false;
  }
  return LoadChain(certificatePath, reason);
}

bool TarnTlsServer::LoadChain(const std::string& certificatePath, std::string* reason) {
  TarnTlsFileData pem;
  if (!pem.Load(certificatePath, reason)) return false;
  // Each load has an array of its own that lives as long as the credentials
  // it is given to: they own the certificates in it from then on.
  auto* chain = new gnutls_pcert_st[kMaxChain]();
  unsigned count = kMaxChain;
  int rc = gnutls_pcert_list_import_x509_raw(chain, &count, pem.datum(), GNUTLS_X509_FMT_PEM, 0);
  if (rc < 0) {
    delete[] chain;
    *reason = certificatePath + ": " + gnutls_strerror(rc);
    return false;
  }
  // The outside key tells GnuTLS its algorithm, which set_key compares with
  // the certificate's: the new one's from here on (the same unless the key
  // process made a new key).
  const gnutls_pk_algorithm_t algorithmBefore = remote_->algorithm;
  const unsigned bitsBefore = remote_->bits;
  remote_->algorithm =
      static_cast<gnutls_pk_algorithm_t>(gnutls_pubkey_get_pk_algorithm(chain[0].pubkey, &remote_->bits));
  gnutls_privkey_t key = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  rc = gnutls_privkey_init(&key);
  if (rc >= 0) rc = gnutls_privkey_import_ext4(key, remote_, SignData, SignHash, nullptr, nullptr, KeyInfo, 0);
  if (rc >= 0) rc = gnutls_certificate_allocate_credentials(&credentials);
  if (rc >= 0) rc = gnutls_certificate_set_key(credentials, nullptr, 0, chain, static_cast<int>(count), key);
  // set_key signs once to check that the key is the certificate's; the
  // channel that took must not outlive it, or every process forked from here
  // would inherit it.
  remote_->Close();
  if (rc < 0) {
    // Not taken by the credentials: still ours to free.
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    if (key != nullptr) gnutls_privkey_deinit(key);
    for (unsigned i = 0; i < count; ++i) gnutls_pcert_deinit(&chain[i]);
    delete[] chain;
    remote_->algorithm = algorithmBefore;
    remote_->bits = bitsBefore;
    *reason = std::string("TLS: ") + gnutls_strerror(rc);
    return false;
  }
  // No session of this process uses the credentials loaded before: sessions
  // live in request processes, which have their own copy of them.
  FreeCredentials();
  credentials_ = credentials;
  chain_ = chain;
  return true;
}

TarnTlsFirstBytes TarnTlsPeekFirstBytes(int fd, long long deadlineMs) {
  while (true) {
    const long long left = deadlineMs - TarnNowMs();
    if (left <= 0) return TarnTlsFirstBytes::kNothing;
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return TarnTlsFirstBytes::kNothing;
    unsigned char first = 0;
    const ssize_t n = recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return TarnTlsFirstBytes::kNothing;
    // 22: a TLS record of the handshake protocol; an HTTP request begins
    // with a letter.
    return first == 22 ? TarnTlsFirstBytes::kHandshake : TarnTlsFirstBytes::kOther;
  }
}

TarnTlsServerConnection::TarnTlsServerConnection(const TarnTlsServer& server, int fd) : server_(server), fd_(fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) < 0) {
    session_ = nullptr;
    return;
  }
  gnutls_priority_set(session_, server.priority_);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server.credentials_);
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  unsigned char ticketKey[TarnTlsTicketKeys::kKeySize];
  if (server.tickets_ != nullptr && server.tickets_->Current(ticketKey, sizeof ticketKey)) {
    const gnutls_datum_t key = {ticketKey, sizeof ticketKey};
    gnutls_session_ticket_enable_server(session_, &key);
  }
  gnutls_transport_set_int(session_, fd);
}

TarnTlsServerConnection::~TarnTlsServerConnection() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

bool TarnTlsServerConnection::WaitFor(long long deadlineMs) {
  const short events = gnutls_record_get_direction(session_) == 1 ? POLLOUT : POLLIN;
  while (true) {
    const long long left = deadlineMs - TarnNowMs();
    if (left <= 0) return false;
    pollfd p = {fd_, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool TarnTlsServerConnection::Handshake(long long deadlineMs) {
  server_.remote_->deadlineMs = deadlineMs;
  bool done = false;
  while (session_ != nullptr) {
    const int rc = gnutls_handshake(session_);
    if (rc == 0) {
      done = true;
      break;
    }
    if (gnutls_error_is_fatal(rc)) {
      // Tells the client why (a protocol version or cipher we do not speak).
      gnutls_alert_send_appropriate(session_, rc);
      break;
    }
    if ((rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) || !WaitFor(deadlineMs)) break;
  }
  server_.remote_->Close();
  server_.remote_->deadlineMs = -1;
  return done;
}

bool TarnTlsServerConnection::resumed() const {
  return session_ != nullptr && gnutls_session_is_resumed(session_) != 0;
}

ssize_t TarnTlsServerConnection::ReadUntil(char* buffer, size_t size, long long deadlineMs) {
  while (true) {
    const ssize_t n = gnutls_record_recv(session_, buffer, size);
    if (n >= 0) return n;
    if (n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
    if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) {
      // A TLS 1.2 client asking to renegotiate: told no, and the connection ends.
      if (n == GNUTLS_E_REHANDSHAKE) gnutls_alert_send(session_, GNUTLS_AL_FATAL, GNUTLS_A_NO_RENEGOTIATION);
      return -1;
    }
    if (!WaitFor(deadlineMs)) return TarnNowMs() >= deadlineMs ? kTarnNetTimedOut : -1;
  }
}

bool TarnTlsServerConnection::WriteAll(const std::string& data, long long deadlineMs) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = gnutls_record_send(session_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) return false;
    if (!WaitFor(deadlineMs)) return false;
  }
  return true;
}

void TarnTlsServerConnection::Shutdown(long long deadlineMs) {
  while (true) {
    const int rc = gnutls_bye(session_, GNUTLS_SHUT_WR);
    if (rc == 0 || (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) || !WaitFor(deadlineMs)) return;
  }
}
