#include "xferlog_command.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host_settings.h"
#include "tarn/xferlog.h"

namespace {

const char kUsage[] = "usage: tarn-webapi xferlog [--config FILE]\n";

// Flushed at once, because stdout into a pipe or file is buffered and the line could otherwise
// stay unseen while the receiver runs.
void SayReady() {
  printf("tarn-webapi xferlog: receiving on %s\n", TarnXferLogSocketPath().c_str());
  fflush(stdout);
}

}  // namespace

int XferLogCommand(int argc, char** argv) {
  std::string config;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config = argv[++i];
    } else if (strcmp(argv[i], "--help") == 0) {
      printf("%s", kUsage);
      return 0;
    } else {
      fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  std::string reason;
  if (!LoadHostConfig(config, &reason) || !TarnXferLogServe(&reason, SayReady)) {
    fprintf(stderr, "tarn-webapi xferlog: %s\n", reason.c_str());
    return 1;
  }
  return 0;
}
