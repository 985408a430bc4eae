// The root of every handler: the request's error number and result, the umask
// kept for the object's life, the identity switch and the one place where the
// outcome is written into the host's response.
#pragma once

#include <json/json.h>

#include <cstdint>

#include "tarn/webapi.h"

namespace Ondel {

class FileWebAPI {
 public:
  FileWebAPI(TARN::APIRequest* request, TARN::APIResponse* response);
  // Not virtual: handlers are always destroyed through their own type, on
  // the entry function's stack.
  ~FileWebAPI();

  FileWebAPI(const FileWebAPI&) = delete;
  FileWebAPI& operator=(const FileWebAPI&) = delete;

  // Switches to the login user, runs Process() and writes the outcome.
  virtual bool Run();
  virtual void Process() = 0;

  void SetResponse(const Json::Value& data);
  void SetError(int error, const Json::Value& detail);
  void SetError(int error);
  int GetError() const { return error_; }

  bool OutputResponse();

  int ParseErrnoToError(int err, const char* path, const char* operation);
  void ParseFileError(const char* path, int code, Json::Value& item);
  void SetFileError(int error, const char* path, int code);

 protected:
  TARN::APIRequest* Request() const { return request_; }

 private:
  uint32_t savedUmask_;
  int32_t error_ = 0;
  Json::Value result_;
  TARN::APIRequest* request_;
  TARN::APIResponse* response_;
};

// The entry function of a table row: one request, one handler object on
// this stack frame, built, run and destroyed. Run() has written the reply by
// the time it returns. Every module's tables name their rows' entries so.
template <class Handler>
void ServeRequest(TARN::APIRequest* request, TARN::APIResponse* response) {
  Handler handler(request, response);
  handler.Run();
}

}  // namespace Ondel
