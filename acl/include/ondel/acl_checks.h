// The ACL module's parameter checks: each refuses through RefuseParameter
// (error 120) and answers 1 when the request may run.
#pragma once

#include "tarn/webapi.h"

namespace Ondel {

int CheckAclGet(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckAclEffective(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckAclSet(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckAclUndo(TARN::APIRequest* request, TARN::APIResponse* response);

}  // namespace Ondel
