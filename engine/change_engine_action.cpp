// The engine's change of one entry by an EntryAction instead of its owner and
// mode steps: the identity rule of those steps (a user who is not an
// administrator changes their own entries only), then the action.
#include <sys/stat.h>

#include "change_engine_worker.h"
#include "ondel/entry_action.h"

namespace Ondel {

ChangeEngine::Entry ChangeEngine::ChangeByAction(const PropertyValue& record, ChangeReport& report, int fd,
                                                 const char* name, int* code) {
  if (record.actingUid != record.currentUid && !administrator_) return Entry::kNotOwned;
  int err = 0;
  switch (action_->Apply(fd, name, record, !record.dryRun, &err)) {
    case EntryAction::Outcome::kUnchanged:
      return Entry::kUnchanged;
    case EntryAction::Outcome::kChanged:
      return S_ISDIR(record.currentMode) ? Entry::kChangedFolder : Entry::kChangedFile;
    case EntryAction::Outcome::kFailed:
      break;
  }
  *code = Report(report, record.path, err);
  return Entry::kFailed;
}

}  // namespace Ondel
