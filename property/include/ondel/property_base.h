// The abstract base of the module's handlers: who is asking, read once from
// the request when the handler is built.
#pragma once

#include <string>

#include "ondel/file_webapi.h"

namespace Ondel {

class OndelPropertyBase : public FileWebAPI {
 public:
  OndelPropertyBase(TARN::APIRequest* request, TARN::APIResponse* response);
  virtual ~OndelPropertyBase();

 protected:
  bool isAdmin_;
  std::string loginUser_;
  std::string sessionId_;
};

}  // namespace Ondel
