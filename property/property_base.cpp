/*
 * Reads the admin flag, login name and session id from the request once, at construction, for
 * derived handlers.
 */
#include "ondel/property_base.h"

namespace Ondel {

OndelPropertyBase::OndelPropertyBase(TARN::APIRequest* request, TARN::APIResponse* response)
    : FileWebAPI(request, response),
      isAdmin_(request->IsAdmin()),
      loginUser_(request->GetLoginUserName()),
      sessionId_(request->GetSessionID()) {}

OndelPropertyBase::~OndelPropertyBase() = default;

}  // namespace Ondel
