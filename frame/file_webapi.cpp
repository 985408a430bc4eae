/*
 * Carries one request from the switch of identity to the reply. Run() takes on the login user's
 * identity, lets the derived handler's Process() work, and sends what was recorded. Handlers
 * record an outcome through the setters, each of which replaces the one before, so the last one
 * set is what OutputResponse() sends.
 */
#include "ondel/file_webapi.h"

#include "tarn/dornlib.h"
#include "tarn/log.h"

namespace Ondel {

namespace {
const char kSource[] = "dorn_webapi";
// Identifies the line in the log format ("dorn_webapi:54"); not a source line.
const int kSwitchFailedLogLine = 54;
}  // namespace

FileWebAPI::FileWebAPI(TARN::APIRequest* request, TARN::APIResponse* response)
    : savedUmask_(DornLibUmask()), request_(request), response_(response) {}

FileWebAPI::~FileWebAPI() { DornLibRestoreUmask(savedUmask_); }

bool FileWebAPI::Run() {
  const std::string user = request_->GetLoginUserName();
  // Process() must not run under the identity the host had, so a failed switch skips it and
  // answers with the library's error.
  if (DornLibUGIDSet(nullptr, user.c_str()) < 0) {
    SetError(DornLibGetErr());
    TarnLog(LOG_ERR, "%s:%d Failed to set UGID, %m", kSource, kSwitchFailedLogLine);
    return OutputResponse();
  }
  Process();
  return OutputResponse();
}

void FileWebAPI::SetResponse(const Json::Value& data) {
  result_ = data;
  error_ = 0;
}

// Replaces the result too, so data from an earlier SetResponse() cannot go out beside an error.
void FileWebAPI::SetError(int error, const Json::Value& detail) {
  result_ = detail;
  error_ = error;
}

void FileWebAPI::SetError(int error) { SetError(error, Json::Value()); }

bool FileWebAPI::OutputResponse() { return response_->SetError(error_, result_); }

int FileWebAPI::ParseErrnoToError(int err, const char* path, const char* operation) {
  return DornParseErrnoToError(err, path, operation);
}

void FileWebAPI::ParseFileError(const char* path, int code, Json::Value& item) {
  item["code"] = Json::Value(code);
  item["path"] = Json::Value(path != nullptr ? path : "");
}

// The detail is a list even for one file, such as [{"code": 5, "path": "/a"}]; a null path becomes
// "".
void FileWebAPI::SetFileError(int error, const char* path, int code) {
  Json::Value items(Json::arrayValue);
  Json::Value item;
  ParseFileError(path, code, item);
  items.append(item);
  SetError(error, items);
}

}  // namespace Ondel
