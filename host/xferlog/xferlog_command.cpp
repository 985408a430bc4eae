/*
 * Runs the transfer-log receiver in the foreground and turns its result into an exit status.
 */
#include "xferlog_command.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "command_options.h"
#include "host_settings.h"
#include "tarn/xferlog.h"
#include "xferlog_receiver.h"

namespace {

const char kUsage[] = "usage: tarn-webapi xferlog [--config FILE]\n";

void SayReady() {
  // Passed as a callback, so the line appears only once the socket is bound.
  printf("tarn-webapi xferlog: receiving on %s\n", TarnXferLogSocketPath().c_str());
  // Piped output is buffered, and the receiver may run for long before exit flushes it.
  fflush(stdout);
}

}  // namespace

int XferLogCommand(int argc, char** argv) {
  std::string config;
  const int status = ParseConfigOnlyArguments(argc, argv, "xferlog", kUsage, &config);
  if (status >= 0) return status;
  std::string reason;
  if (!LoadHostConfig(config, &reason) || !TarnXferLogServe(&reason, SayReady)) {
    fprintf(stderr, "tarn-webapi xferlog: %s\n", reason.c_str());
    return 1;
  }
  return 0;
}
