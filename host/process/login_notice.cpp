#include "login_notice.h"

#include <cstdio>

#include "net.h"
#include "tarn/conf.h"

void SayHowToLogIn(const ServeContext& context, const std::string& base) {
  if (context.mode != HostMode::kSystem) return;
  std::string address = base;
  // Listening on every address: the machine's name is what a browser uses.
  const std::string host = TarnNetHostName();
  for (const char* any : {"://0.0.0.0:", "://[::]:"}) {
    const size_t at = address.find(any);
    if (at != std::string::npos && !host.empty()) address.replace(at + 3, std::string(any).size() - 4, host);
  }
  printf("tarn-webapi: log in at %s/ with your own account; members of the group %s administer\n", address.c_str(),
         TarnSettings::AdministratorsGroup().c_str());
  // Before the acceptors are forked: each would print what is buffered.
  fflush(stdout);
}
