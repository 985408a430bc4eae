// The check functions of the browsing module's check table: presence, type
// and allowed values of each method's parameters, before the entry function
// runs. On the first failure: error 120 with {"name", "reason"}, and 0.
#pragma once

#include <json/json.h>

#include <cstddef>

#include "tarn/webapi.h"

namespace Ondel {

enum { kListDefaultLimit = 500, kListMaxLimit = 5000, kListMaxFilterBytes = 255 };

int CheckListShares(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckListFolder(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckAccountQuery(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckAccountUserGroups(TARN::APIRequest* request, TARN::APIResponse* response);

// "path" (the request form) or "real_path", exactly one of them, a string
// without a NUL byte: 1, or 0 with the refusal.
int CheckPathOrRealPath(TARN::APIRequest* request, TARN::APIResponse* response);

// A count parameter: a JSON integer, or decimal digits as text (a form
// field). "" when usable, with the number in *out; else the reason of the
// parameter error: "type" (not a whole number) or "condition" (beyond max).
const char* ReadListCount(const Json::Value& value, size_t max, size_t* out);

}  // namespace Ondel
