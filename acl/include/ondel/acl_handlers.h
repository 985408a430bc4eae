// The ACL module's handlers: one object per request, built on the entry
// function's stack. Run() (FileWebAPI) has switched to the login user
// before Process() runs, so the kernel's permission checks apply to every
// ACL read and written.
#pragma once

#include "ondel/file_webapi.h"
#include "ondel/property_base.h"

namespace Ondel {

// "TARN.Ondel.ACL" "get": an entry's access ACL and, for a folder, its
// default ACL.
class OndelAclGetHandler : public FileWebAPI {
 public:
  using FileWebAPI::FileWebAPI;
  void Process() override;
};

// "TARN.Ondel.ACL" "effective": what one account may do with an entry, and
// why.
class OndelAclEffectiveHandler : public FileWebAPI {
 public:
  using FileWebAPI::FileWebAPI;
  void Process() override;
};

// "TARN.Ondel.ACL" "set" on one entry, or with "recursive" on an entry and
// its tree as a background task.
class OndelAclSetHandler : public OndelPropertyBase {
 public:
  using OndelPropertyBase::OndelPropertyBase;
  void Process() override;
};

// "TARN.Ondel.ACL" "undo": a tree change of "set" put back, as a
// background task.
class OndelAclUndoHandler : public OndelPropertyBase {
 public:
  using OndelPropertyBase::OndelPropertyBase;
  void Process() override;
};

}  // namespace Ondel
