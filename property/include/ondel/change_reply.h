// A change's report as its reply carries it: one {"code": N} under
// "errItems" for each entry it could not change, in the order met, and no
// "errItems" at all when there is none. "set" and "undo" both answer so.
#pragma once

#include <json/json.h>

#include "ondel/change_report.h"

namespace Ondel {

void AddErrItems(const ChangeReport& report, Json::Value& reply);

}  // namespace Ondel
