/*
 * Builds the refusal's detail object, sets it on the response and returns the check's failure
 * value.
 */
#include "ondel/param_refusal.h"

#include "ondel/module_errors.h"

namespace Ondel {

int RefuseParameter(TARN::APIResponse* response, const char* name, const char* reason) {
  Json::Value detail(Json::objectValue);
  detail["name"] = name;
  detail["reason"] = reason;
  response->SetError(kErrorParameter, detail);
  return 0;
}

}  // namespace Ondel
