// "set" over a tree: the change of one entry as the engine's entry action,
// and the background work that walks the item's tree with it.
#pragma once

#include <atomic>
#include <string>

#include "ondel/acl_model.h"
#include "ondel/entry_action.h"
#include "ondel/property_base.h"
#include "tarn/acl_journal.h"
#include "tarn/webapi.h"

namespace Ondel {

// The change asked for, made to each entry the walk meets: folders get it
// whole, files without its default entries (a default ACL is a folder's
// alone), and "X" gives execute to folders and to files with an execute
// bit.
//
// With a journal, each entry's ACLs before and after are stored ahead of
// the change, its path below root (the share's real root); an entry whose
// record could not be stored is not changed, and JournalFailed() says the
// walk must stop.
class AclTreeAction : public EntryAction {
 public:
  AclTreeAction(const AclChange& change, TarnAclJournalWriter* journal, std::string root);
  Outcome Apply(int fd, const char* name, const PropertyValue& record, bool write, int* err) override;
  bool JournalFailed() const { return journalFailed_.load(); }

 private:
  bool Journal(const PropertyValue& record, const AclItems& access, const AclItems& defaults, const AclItems& newAccess,
               const AclItems& newDefaults);

  const AclChange folders_;
  const AclChange files_;
  TarnAclJournalWriter* const journal_;
  const std::string root_;
  std::atomic<bool> journalFailed_{false};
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

// "undo" of a tree change: the change's journal read from its last entry,
// each entry's ACLs put back where they are still what the change left,
// as a background task. administrator: others' entries too.
void StartAclUndo(TARN::APIRequest& request, const std::string& task, bool administrator, OndelPropertyBase& reply);

// The tree change of "set" started as a background task, replying
// {"running", "taskid"} through reply; the child resolves the entry again
// and walks it.
void StartAclTreeSet(TARN::APIRequest& request, const AclTreeRequest& asked, OndelPropertyBase& reply);

}  // namespace Ondel
