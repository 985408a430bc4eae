// How a check function of any module refuses a request: error 120 with
// {"name", "reason"} in the response.
#pragma once

#include "tarn/webapi.h"

namespace Ondel {

// The failure of a check: error 120 with {"name", "reason"} in the
// response. Returns 0, what a check function returns then. Every module's
// checks report their failures this one way.
int RefuseParameter(TARN::APIResponse* response, const char* name, const char* reason);

}  // namespace Ondel
