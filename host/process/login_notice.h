#pragma once

#include <string>

#include "http_worker.h"

// After the host listens in system mode: where the administrator logs in
// and with which account, on standard output (the journal under systemd).
// base is the address the host listens on, as a URL.
void SayHowToLogIn(const ServeContext& context, const std::string& base);
