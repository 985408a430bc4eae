// The abstract base of the module's handlers: who is asking, read once from
// the request when the handler is built.
#pragma once

#include <string>

#include "ondel/file_webapi.h"
#include "tarn/fs.h"

namespace Ondel {

// The web-API number for the platform's error after a failed ACL call on
// path (which decides only whether a remote mount failed).
int ACLErrorCode(int platformError, const std::string& path);

class OndelPropertyBase : public FileWebAPI {
 public:
  OndelPropertyBase(TARN::APIRequest* request, TARN::APIResponse* response);
  virtual ~OndelPropertyBase();

  // Whether work on the file system of path may go ahead; when not, the
  // reason is the handler's error number. With aclTest, a file system
  // without ACLs is refused first.
  bool CheckFsType(_tag_FSTYPE type, const std::string& path, bool aclTest);
  // The reply's code for the errno of a failed file operation; path only
  // decides whether a remote mount failed.
  int ErrorCodeOf(const char* path, int err) const;
  // The handler's error number for the platform's last error after a failed
  // ACL call on the request's "file". Call it before any other platform call.
  void TARNACLSetErrorHdl();

 protected:
  bool isAdmin_;
  std::string loginUser_;
  std::string sessionId_;
};

}  // namespace Ondel
