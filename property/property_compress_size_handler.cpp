#include "ondel/property_compress_size_handler.h"

#include <cstdint>
#include <sstream>

#include "ondel/module_errors.h"
#include "tarn/dornlib.h"
#include "tarn/error.h"
#include "tarn/fs.h"

namespace Ondel {

void OndelPropertyCompressSizeHandler::Process() {
  Json::Value result(Json::objectValue);
  uint64_t size = 0;
  std::stringstream text;
  const std::string path = Request()->GetParam("file", "").asString();

  if (DornLibUGIDSet(sessionId_.c_str(), loginUser_.c_str()) != 0) {
    SetError(kErrorPermissionDenied);
    return;
  }

  // A NUL byte would cut the path short and answer for another file.
  if (path.find('\0') != std::string::npos) {
    SetError(kErrorFailed);
    return;
  }
  if (TARNFSGetComprSize(path.c_str(), &size) < 0) {
    SetError(QLIBCErrGet() == TARN_ERR_NO_COMPRESSED_SIZE ? kErrorNotRegularFile : kErrorFailed);
    return;
  }

  // Text, not a JSON number: sizes past 2^53 keep every digit.
  text << size;
  result["diskSize"] = text.str();
  SetResponse(result);
}

}  // namespace Ondel
