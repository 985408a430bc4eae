// Processes that outlive the request that starts them.
#pragma once

#include "tarn/os_contract.h"

enum TarnForkFlags {
  TARN_FORK_NEW_SESSION = 0x1,  // the child leads a session of its own
  TARN_FORK_DETACH = 0x4,       // standard streams on /dev/null, every other inherited descriptor closed
};

// The one inherited descriptor a detached child keeps open: the transfer
// log's connection, made before the identity switch, which the child (then
// acting as the login user) could not make again (tarn/xferlog.h). -1, the
// default, keeps none.
void TarnProcessKeepOnDetach(int fd);
