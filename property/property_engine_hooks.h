// Inside the property handler: what the change engine and the folder checks
// need of it, kept out of the handler's public face.
#pragma once

#include "ondel/property_handler.h"

namespace Ondel {

class OndelPropertyHandler::EngineHooks : public ChangeHooks {
 public:
  explicit EngineHooks(OndelPropertyHandler& handler) : handler_(handler) {}
  bool StopRequested() const override { return OndelPropertyHandler::StopRequested(); }
  void SetError(int error) override { handler_.SetError(error); }
  int ErrorCode(const char* path, int err) override { return handler_.ErrorCodeOf(path, err); }
  void WriteProgress(const char* path) override { handler_.WriteProgress(path); }
  WalkTally* Tally() override { return &handler_.tally_; }
  void WriteCounts() override { handler_.WriteCounts(); }
  JournalBatch* Journal() override { return handler_.background_.JournalBatchInUse(); }

 private:
  OndelPropertyHandler& handler_;
};

}  // namespace Ondel
