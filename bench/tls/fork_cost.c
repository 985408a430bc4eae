// What loading a TLS library costs every fork of the process that loaded it:
// the process dlopens the libraries named on the command line (or none),
// touches their initialisation as a server would (the library's global
// init), then forks children that exit at once and times fork to reaped
// exit. Run each library in turn, interleaved, and compare the medians.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double NowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int Compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static int Mappings(void) {
  FILE* f = fopen("/proc/self/maps", "r");
  int n = 0;
  for (int c; f != NULL && (c = fgetc(f)) != EOF;) n += c == '\n';
  if (f != NULL) fclose(f);
  return n;
}

int main(int argc, char** argv) {
  const int forks = 2000;
  for (int i = 1; i < argc; ++i) {
    void* library = dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL);
    if (library == NULL) {
      fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
    // Each library's global initialisation, as a server calls it once.
    int (*gnutls_init)(void) = (int (*)(void))dlsym(library, "gnutls_global_init");
    if (gnutls_init != NULL) gnutls_init();
    int (*ssl_init)(unsigned long long, const void*) =
        (int (*)(unsigned long long, const void*))dlsym(library, "OPENSSL_init_ssl");
    if (ssl_init != NULL) ssl_init(0, NULL);
  }
  static double us[2000];
  for (int i = 0; i < forks; ++i) {
    const double start = NowUs();
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, NULL, 0);
    us[i] = NowUs() - start;
  }
  qsort(us, forks, sizeof us[0], Compare);
  printf("mappings %d  fork+exit median %.1f us  p90 %.1f us\n", Mappings(), us[forks / 2], us[forks * 9 / 10]);
  return 0;
}
