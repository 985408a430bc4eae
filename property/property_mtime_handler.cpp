#include "ondel/property_mtime_handler.h"

#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "ondel/module_errors.h"
#include "tarn/dornlib.h"

namespace Ondel {

void OndelPropertyMtimeHandler::Process() {
  Json::Value result;
  std::stringstream text;
  const std::string path = Request()->GetParam("file", "").asString();

  if (DornLibUGIDSet(sessionId_.c_str(), loginUser_.c_str()) != 0) {
    SetError(kErrorPermissionDenied);
    return;
  }

  // Follows links, under the login user's identity: the operating system's
  // permission checks decide what may be seen. A NUL byte would cut the path
  // short and answer for another file.
  struct stat64 status;
  memset(&status, 0, sizeof status);
  if (path.find('\0') != std::string::npos || stat64(path.c_str(), &status) < 0) {
    SetError(kErrorFailed);
    return;
  }

  text << static_cast<long>(status.st_mtim.tv_sec);
  result["mtime"] = text.str();
  SetResponse(result);
}

}  // namespace Ondel
