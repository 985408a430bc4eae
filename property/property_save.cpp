// "set": the items' change handed to a background task, which answers at
// once from the parent; the child does the work and reports only through
// the task record.
#include <sys/resource.h>

#include "ondel/property_handler.h"
#include "tarn/json_text.h"

namespace Ondel {

namespace {
// The descriptors the child keeps beside its items (kErrorTooManyItems):
// each item's handle stays open from its check to its change, and the
// stores, the journal, the log and the walk need some of their own.
const rlim_t kDescriptorsBesideItems = 1024;

// The parameters of "set" that say what it changes; the folders and items
// are kept apart.
const char* const kAskedKeys[] = {
    "owner", "group", "mode", "posix_owner_recur", "posix_mode_recur", "exec_only_where_present", "folder_mode"};

// The most items a change may hold open at once, or 0 for no bound.
rlim_t MostItems() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return 0;
  return limit.rlim_max > kDescriptorsBesideItems ? limit.rlim_max - kDescriptorsBesideItems : 1;
}
}  // namespace

// The change of "set" (and of its preview, which journals nothing): the
// checks and the change of every item in the child.
class OndelPropertyHandler::SetWork : public BackgroundWork {
 public:
  SetWork(OndelPropertyHandler& handler, Json::Value dirPaths) : handler_(handler), dirPaths_(std::move(dirPaths)) {}

  bool Journaled() const override { return !handler_.dryRun_; }
  // Its folders, items and what it asks for.
  TarnJournalChange JournalRecord(const VRK::Task& task) const override {
    const TARN::APIRequest& request = *handler_.Request();
    Json::Value asked(Json::objectValue);
    for (const char* key : kAskedKeys) {
      if (request.HasParam(key)) asked[key] = request.GetParam(key);
    }
    TarnJournalChange change;
    change.task = task.getTaskId();
    change.folders = TarnJsonCompact(request.GetParam("dir_paths", Json::Value(Json::arrayValue)));
    change.items = TarnJsonCompact(request.GetParam("files", Json::Value(Json::arrayValue)));
    change.asked = TarnJsonCompact(asked);
    return change;
  }
  const WalkTally* Counts() const override { return handler_.ProgressCounts(); }
  void Run(Json::Value& work) override { handler_.ChangeItems(dirPaths_, work); }

 private:
  OndelPropertyHandler& handler_;
  const Json::Value dirPaths_;
};

void OndelPropertyHandler::HandlePropertySaveAction() {
  files_ = Request()->GetParam("files", Json::Value());
  const Json::Value dirPaths = Request()->GetParam("dir_paths", "");

  const rlim_t most = MostItems();
  if (most != 0 && files_.isArray() && files_.size() > most) {
    Json::Value detail;
    detail["reason"] = "too many items";
    detail["most"] = static_cast<Json::UInt64>(most);
    SetError(kErrorTooManyItems, detail);
    return;
  }
  SetWork work(*this, dirPaths);
  StartInBackground(work);
}

}  // namespace Ondel
