// Folders of other owners that a non-administrator cannot enter: left as
// the other owners' entries are, not failed.
#include <cerrno>
#include <string>

#include "change_engine_worker.h"
#include "tarn/acl.h"

namespace Ondel {

namespace {
// The owner's account name, or its number when no account has it.
std::string OwnerName(uid_t owner) {
  char name[256];
  if (TARNACLUserNameGetByUid(owner, name, sizeof name) >= 0) return name;
  return std::to_string(owner);
}
}  // namespace

bool ChangeEngine::LeftForItsOwner(uid_t owner, uid_t acting, const char* path, int err, ChangeReport& report,
                                   bool item) {
  if (administrator_ || owner == acting || (err != EACCES && err != EPERM)) return false;
  // Its error item stays in "errItems", as those of mounts and hard links do.
  const int code = Report(report, path, err);
  if (counting_) {
    Count(item ? Entry::kItemFailedLater : Entry::kNotOwned, path);
    return true;
  }
  if (tally_ == nullptr) return true;
  const std::string name = OwnerName(owner);
  std::lock_guard<std::mutex> lock(shared_);
  tally_->LeftForItsOwner(path, code, name, item);
  if (tally_->ReportDue()) hooks_.WriteCounts();
  return true;
}

}  // namespace Ondel
