// The one process that holds the TLS private key. The supervisor starts a
// keeper (and a new one when it ends), which holds no key: it starts the key
// process, starts it again when it ends, and rotates the session-ticket key. The key process alone
// reads the key file (and makes the self-signed certificate when it has to);
// request processes reach it over a Unix socket in a folder only the host's
// user can enter, and it signs for connections of that user only.
#pragma once

#include <sys/types.h>

#include <string>

#include "tls.h"

class TarnTlsTicketKeys;

// Starts the keeper and waits until the key process has checked (or made)
// the certificate and key and listens; the keeper also rotates tickets'
// key (which may be null). The keeper's pid; -1 with the reason when the
// certificate or key is not usable.
pid_t TarnTlsStartKeyProcess(const TarnTlsKeyPlan& plan, TarnTlsTicketKeys* tickets, std::string* reason);

// Starts a keeper again, for the supervisor when the one before ended (its
// key process ended with it): it starts a key process as the first did,
// without waiting for it (request processes wait for its socket), and logs
// when that cannot start. The keeper's pid, -1 with errno.
pid_t TarnTlsRestartKeeper(const TarnTlsKeyPlan& plan, TarnTlsTicketKeys* tickets);

// The check the key process makes first, for a configured or an own
// certificate: false with the reason when it cannot be used as it is (an own
// one is then made anew); *renew tells whether an own one is within
// renewDays of its end.
bool TarnTlsCheckKeyPlan(const TarnTlsKeyPlan& plan, long long now, bool* renew, std::string* reason);
