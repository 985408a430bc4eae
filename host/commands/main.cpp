/*
 * Picks the command named by the first argument and hands it the rest of the line; the command's
 * return value becomes the exit status of the process. Names are compared exactly, case included.
 * A request for help prints the usage on stdout with status 0, while a missing or unknown command
 * gets the same text on stderr with status 2.
 */
#include <cstdio>
#include <cstring>

#include "call_command.h"
#include "login_address_command.h"
#include "search_index_command.h"
#include "serve_command.h"
#include "supervise.h"
#include "tls_host.h"
#include "xferlog_command.h"

namespace {
const char kUsage[] =
    "usage: tarn-webapi COMMAND ...\n"
    "  call [--config FILE] --user NAME [--json '{...}'] API VERSION METHOD [NAME=VALUE ...]\n"
    "       run one request locally and print its reply\n"
    "  login-address [--config FILE]\n"
    "       print a new one-time login address for a running single-user host\n"
    "  serve [--config FILE]\n"
    "       the HTTP host: POST /webapi/entry on the configured address\n"
    "  search-index [--config FILE] --user NAME [--share NAME] [--by owner|group|name --match TEXT] FOLDER\n"
    "       index a folder into a new search database and task; print the task id\n"
    "  tls-fingerprint [--config FILE]\n"
    "       print the SHA-256 fingerprint of the certificate serve uses for HTTPS\n"
    "  xferlog [--config FILE]\n"
    "       the transfer-log receiver (serve starts one of its own)\n";
}

int main(int argc, char** argv) {
  // The command sees only what follows its name: for `tarn-webapi call --user ann` argc is 4, so
  // it gets 2 arguments and its argv[0] is "--user".
  if (argc >= 2 && strcmp(argv[1], "call") == 0) return CallCommand(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "serve") == 0) {
    // Done before ServeCommand starts, and given the whole argv rather than the shifted one.
    TarnProcBindSymbolsAtLoad(argv);
    return ServeCommand(argc - 2, argv + 2);
  }
  if (argc >= 2 && strcmp(argv[1], "login-address") == 0) return LoginAddressCommand(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "search-index") == 0) return SearchIndexCommand(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "tls-fingerprint") == 0) return TlsFingerprintCommand(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "xferlog") == 0) return XferLogCommand(argc - 2, argv + 2);
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0)) {
    printf("%s", kUsage);
    return 0;
  }
  fprintf(stderr, "%s", kUsage);
  return 2;
}
