/* HTTPS connections per second: CLIENTS threads, each making one connection
 * after another to 127.0.0.1:PORT for SECONDS, each connection a handshake
 * and one GET of PATH read to its end ("Connection: close"). "full": every
 * handshake a fresh session, so the server signs each time; "resumed": each
 * thread makes one full handshake, then resumes with the session (ticket)
 * the last connection left. The certificate is not checked (the same for
 * every server); the handshake's signature is, by GnuTLS.
 *   handshakes PORT PATH full|resumed CLIENTS SECONDS [PRIORITY]
 * Prints: connections/s, p50 and p99 in ms, failed connections, and how many
 * of the connections counted were resumed. */
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int port;
static const char* path;
static int resume;
static const char* priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
static double endAt;
static gnutls_certificate_credentials_t credentials;

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct Tally {
  double* times; /* seconds per connection that succeeded */
  size_t count, capacity;
  long failed, resumed;
  gnutls_datum_t session; /* what the next connection resumes */
};

/* One connection; 0 when it fetched the reply. */
static int Connect(struct Tally* tally) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct timeval wait = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  /* As browsers do: the request must not wait for the ACK of Finished. */
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_priority_set_direct(session, priority, NULL);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  if (resume && tally->session.data != NULL) gnutls_session_set_data(session, tally->session.data, tally->session.size);
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, 10000);
  int rc;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  int ok = rc == 0;
  if (ok) {
    char request[512];
    const int n =
        snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
    ok = gnutls_record_send(session, request, (size_t)n) == n;
    char reply[16384];
    size_t got = 0;
    int first = 1;
    while (ok) {
      const ssize_t r = gnutls_record_recv(session, reply, sizeof reply);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r <= 0) break;
      if (first) ok = r >= 12 && memcmp(reply, "HTTP/1.1 200", 12) == 0;
      first = 0;
      got += (size_t)r;
    }
    ok = ok && got > 0;
  }
  if (ok && gnutls_session_is_resumed(session)) tally->resumed++;
  if (ok && resume) {
    gnutls_free(tally->session.data);
    tally->session.data = NULL;
    gnutls_session_get_data2(session, &tally->session);
  }
  gnutls_deinit(session);
  close(fd);
  return ok ? 0 : -1;
}

static void* Client(void* arg) {
  struct Tally* tally = arg;
  if (resume) Connect(tally); /* the session to resume; not counted */
  while (Now() < endAt) {
    const double start = Now();
    if (Connect(tally) != 0) {
      tally->failed++;
      continue;
    }
    if (tally->count == tally->capacity) {
      tally->capacity = tally->capacity ? tally->capacity * 2 : 4096;
      tally->times = realloc(tally->times, tally->capacity * sizeof(double));
    }
    tally->times[tally->count++] = Now() - start;
  }
  return NULL;
}

static int Compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: handshakes PORT PATH full|resumed CLIENTS SECONDS [PRIORITY]\n");
    return 2;
  }
  port = atoi(argv[1]);
  path = argv[2];
  resume = strcmp(argv[3], "resumed") == 0;
  const int clients = atoi(argv[4]);
  const double seconds = atof(argv[5]);
  if (argc > 6) priority = argv[6];
  gnutls_global_init();
  gnutls_certificate_allocate_credentials(&credentials);
  struct Tally* tallies = calloc((size_t)clients, sizeof *tallies);
  pthread_t* threads = calloc((size_t)clients, sizeof *threads);
  const double start = Now();
  endAt = start + seconds;
  for (int i = 0; i < clients; ++i) pthread_create(&threads[i], NULL, Client, &tallies[i]);
  for (int i = 0; i < clients; ++i) pthread_join(threads[i], NULL);
  const double elapsed = Now() - start;
  size_t total = 0;
  long failed = 0, resumed = 0;
  for (int i = 0; i < clients; ++i) {
    total += tallies[i].count;
    failed += tallies[i].failed;
    resumed += tallies[i].resumed;
  }
  double* all = malloc((total + 1) * sizeof(double));
  size_t k = 0;
  for (int i = 0; i < clients; ++i) {
    memcpy(all + k, tallies[i].times, tallies[i].count * sizeof(double));
    k += tallies[i].count;
  }
  qsort(all, total, sizeof(double), Compare);
  const double p50 = total ? all[total / 2] * 1000 : 0, p99 = total ? all[total * 99 / 100] * 1000 : 0;
  printf("%.1f %.2f %.2f %ld %ld\n", total / elapsed, p50, p99, failed, resumed);
  return 0;
}
