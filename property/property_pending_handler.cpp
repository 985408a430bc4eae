/*
 * Answers each call with error 401 and a reason, reading nothing from the request.
 */
#include "ondel/property_pending_handler.h"

namespace Ondel {

void OndelPropertyPendingHandler::Process() {
  Json::Value detail(Json::objectValue);
  detail["reason"] = "method not available in this build";
  SetError(401, detail);
}

}  // namespace Ondel
