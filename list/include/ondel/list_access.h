// Who may list what: the caller's privilege in a share, and a folder opened
// for reading only after the same resolution beneath its share that "set"
// applies to an item.
#pragma once

#include <string>
#include <vector>

#include "ondel/list_request_form.h"
#include "tarn/path.h"
#include "tarn/webapi.h"

namespace Ondel {

// "rw" or "ro" for what the caller may do in a share, or nullptr when the
// caller may not see it. Administrators may do everything everywhere; the
// deny list overrides the other lists. level and flags as
// DornLibGetPrivilege answers them.
const char* ListPrivilege(bool admin, int level, int flags);

// The caller's privilege in the share of folder (request form) as
// ListPrivilege answers it, in *privilege. 0, or the error number: 406 no
// such user, 1811 no such share, 402 any other failure.
int ShareListPrivilege(TARN::APIRequest& request, const std::string& folder, const char** privilege);

// The error number of a failed resolution or open beneath a share (the
// platform error): 1811 no such share or entry, 407 refused, 402 not
// usable, 401 any other failure.
int ErrorOfRefusal(int platformError);

// The roots a real path may lie in for the caller: every ordinary share and
// the caller's own home folder.
std::vector<ListShareRoot> ListShareRoots(const std::string& user);

// Resolves folder (request form) for the login user and opens it for
// reading. 0 with the descriptor in *fd (the caller closes it) and the
// folder's record in *info; otherwise the error number: 1811 no such share
// or folder, 402 not usable (not of the request form, a virtual share), 407
// refused (no privilege, a path that leaves its share, a hidden folder, not
// readable by the caller), 406 no such user, 446 the share is locked, 401
// any other failure to open it.
int OpenFolderForListing(TARN::APIRequest& request, const std::string& folder, PathInfo* info, int* fd);

}  // namespace Ondel
