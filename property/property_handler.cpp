#include "ondel/property_handler.h"

#include "property_engine_hooks.h"

namespace Ondel {

namespace {

// Written only by the signal handler: a type a handler may set safely.
volatile sig_atomic_t g_stopFlag = 0;
VRK::Task* g_currentTask = nullptr;

}  // namespace

OndelPropertyHandler::OndelPropertyHandler(TARN::APIRequest* request, TARN::APIResponse* response)
    : OndelPropertyBase(request, response), hooks_(std::make_unique<EngineHooks>(*this)) {}

// Members go in reverse order of declaration: path infos, files, reader.
OndelPropertyHandler::~OndelPropertyHandler() {
  if (g_currentTask != nullptr) {
    delete g_currentTask;  // the object only; the record stays in the store
    g_currentTask = nullptr;
  }
}

void OndelPropertyHandler::Process() {
  if (Request()->GetAPIMethod() == "set") {
    HandlePropertySaveAction();
  } else if (Request()->GetAPIMethod() == "status") {
    HandleProgressGetAction();
  } else if (Request()->GetAPIMethod() == "stop") {
    HandleProgressCancelAction();
  } else {
    SetError(400);
  }
}

void OndelPropertyHandler::TerminationSignalHandler(int signalNumber) {
  if (signalNumber == SIGTERM) g_stopFlag = 1;
}

ChangeHooks& OndelPropertyHandler::Hooks() { return *hooks_; }

bool OndelPropertyHandler::StopRequested() { return g_stopFlag != 0; }

VRK::Task* OndelPropertyHandler::CurrentTask() { return g_currentTask; }

void OndelPropertyHandler::SetCurrentTask(VRK::Task* task) { g_currentTask = task; }

}  // namespace Ondel
