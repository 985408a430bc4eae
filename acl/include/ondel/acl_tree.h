// "set" over a tree: the change of one entry as the engine's entry action,
// and the background work that walks the item's tree with it.
#pragma once

#include <string>

#include "ondel/acl_model.h"
#include "ondel/entry_action.h"
#include "ondel/property_base.h"
#include "tarn/webapi.h"

namespace Ondel {

// The change asked for, made to each entry the walk meets: folders get it
// whole, files without its default entries (a default ACL is a folder's
// alone), and "X" gives execute to folders and to files with an execute
// bit.
class AclTreeAction : public EntryAction {
 public:
  explicit AclTreeAction(const AclChange& change);
  Outcome Apply(int fd, const char* name, const PropertyValue& record, bool write, int* err) override;

 private:
  const AclChange folders_;
  const AclChange files_;
};

// The change without what only a folder takes.
AclChange AclChangeForFiles(const AclChange& change);

struct AclTreeRequest {
  AclChange change;
  bool administrator = false;
  bool preview = false;     // count what would change, write nothing
  bool countTotal = false;  // walk the tree once first for the progress's "total"
  bool changeHardLinked = false;
  std::string loginUser;
};

// The tree change of "set" started as a background task, replying
// {"running", "taskid"} through reply; the child resolves the entry again
// and walks it.
void StartAclTreeSet(TARN::APIRequest& request, const AclTreeRequest& asked, OndelPropertyBase& reply);

}  // namespace Ondel
