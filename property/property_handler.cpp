#include "ondel/property_handler.h"

#include "ondel/module_errors.h"
#include "property_engine_hooks.h"

namespace Ondel {

OndelPropertyHandler::OndelPropertyHandler(TARN::APIRequest* request, TARN::APIResponse* response)
    : OndelPropertyBase(request, response), hooks_(std::make_unique<EngineHooks>(*this)), background_(loginUser_) {}

// Members go in reverse order of declaration: the task object (the object
// only; the record stays in the store), then path infos, files, reader.
OndelPropertyHandler::~OndelPropertyHandler() = default;

void OndelPropertyHandler::Process() {
  if (Request()->GetAPIMethod() == "set") {
    HandlePropertySaveAction();
  } else if (Request()->GetAPIMethod() == "status") {
    HandleProgressGetAction();
  } else if (Request()->GetAPIMethod() == "stop") {
    HandleProgressCancelAction();
  } else {
    SetError(kErrorNoSuchMethod);
  }
}

ChangeHooks& OndelPropertyHandler::Hooks() { return *hooks_; }

}  // namespace Ondel
