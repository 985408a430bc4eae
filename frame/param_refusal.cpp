#include "ondel/param_refusal.h"

namespace Ondel {

int RefuseParameter(TARN::APIResponse* response, const char* name, const char* reason) {
  Json::Value detail(Json::objectValue);
  detail["name"] = name;
  detail["reason"] = reason;
  response->SetError(120, detail);
  return 0;
}

}  // namespace Ondel
