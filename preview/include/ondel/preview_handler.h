// "TARN.Ondel.Preview" "start": what "set" with the same parameters would do,
// found by the same checks and the same walk with nothing written. It is
// "set" in the engine's dry-run mode, so the two can never decide apart; its
// task lives in the same store, and "status" and "stop" of
// "TARN.Ondel.Property" follow it.
#pragma once

#include "ondel/module_errors.h"
#include "ondel/property_handler.h"

namespace Ondel {

class OndelPreviewHandler : public OndelPropertyHandler {
 public:
  using OndelPropertyHandler::OndelPropertyHandler;
  void Process() override {
    if (Request()->GetAPIMethod() != "start") {
      SetError(kErrorNoSuchMethod);
      return;
    }
    SetDryRun(true);
    HandlePropertySaveAction();
  }
};

}  // namespace Ondel
