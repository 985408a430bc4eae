// Inside the property handler: what the change engine and the folder checks
// need of it, kept out of the handler's public face.
#pragma once

#include <memory>

#include "ondel/property_handler.h"

namespace Ondel {

class OndelPropertyHandler::EngineHooks : public ChangeHooks {
 public:
  explicit EngineHooks(OndelPropertyHandler& handler) : handler_(handler) {}
  bool IsAdministrator() const override { return handler_.isAdmin_; }
  bool StopRequested() const override { return OndelPropertyHandler::StopRequested(); }
  void SetError(int error) override { handler_.SetError(error); }
  void SetErrorNo(Json::Value& list, const char* path, int err) override { handler_.SetErrorNo(list, path, err); }
  int FolderFsType(int fd, const char* path) override;
  bool CheckFsType(int type, const std::string& path, Json::Value& list) override {
    return handler_.CheckFsType(static_cast<_tag_FSTYPE>(type), path, false, list);
  }
  void WriteProgress(const char* path) override { handler_.WriteProgress(path); }

 private:
  OndelPropertyHandler& handler_;
};

}  // namespace Ondel
