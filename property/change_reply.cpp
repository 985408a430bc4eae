#include "ondel/change_reply.h"

namespace Ondel {

void AddErrItems(const ChangeReport& report, Json::Value& reply) {
  for (const int code : report.FailedCodes()) {
    Json::Value item(Json::objectValue);
    item["code"] = code;
    reply["errItems"].append(item);
  }
}

}  // namespace Ondel
