// The browsing module's handlers: one object per request, built on the
// entry function's stack. Run() (FileWebAPI) has switched to the login user
// before Process() runs, so the operating system's permission checks apply
// to everything a handler reads.
#pragma once

#include "ondel/file_webapi.h"

namespace Ondel {

// "TARN.Ondel.List" "shares": the shares the caller may see.
class OndelListSharesHandler : public FileWebAPI {
 public:
  using FileWebAPI::FileWebAPI;
  void Process() override;
};

// "TARN.Ondel.List" "folder": one page of a folder's entries.
class OndelListFolderHandler : public FileWebAPI {
 public:
  using FileWebAPI::FileWebAPI;
  void Process() override;
};

// "TARN.Ondel.Account" "users", "groups" and "user_groups": the account
// pickers, for administrators only.
class OndelAccountPickerHandler : public FileWebAPI {
 public:
  using FileWebAPI::FileWebAPI;
  void Process() override;

 private:
  void FindUsers();
  void FindGroups();
  void UserGroups();
};

}  // namespace Ondel
