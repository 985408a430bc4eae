// What a changed item leaves behind: its records in the search it came from,
// and its transfer-log record.
#include <cerrno>
#include <cstring>

#include "ondel/log_lines.h"
#include "ondel/property_handler.h"
#include "tarn/error.h"
#include "tarn/file_stat.h"
#include "tarn/log.h"
#include "tarn/xferlog.h"

namespace Ondel {

namespace {
const char kSource[] = "TARN.Ondel.Property";
}

// False means no record was touched: there is no search database, or the item could not be read.
// ApplyFileProperty calls this after the change and ignores the answer, so a failure here does not
// fail the change.
bool OndelPropertyHandler::ApplySearchResult(FileSearch::DornSearchDBTask* database, std::string& share,
                                             const std::string& path, const PropertyValue& record) {
  if (database == nullptr) return false;
  const std::string criterion = Request()->GetParam("searchowenropt", "").asString();
  // Asking for the owner an item already has is no change: with newUid and currentUid both 1026
  // the record stays and is refreshed below.
  const bool ownerChanged = record.ownerSet && record.newUid != record.currentUid;
  const bool groupChanged = record.groupSet && record.newGid != record.currentGid;
  // The item no longer matches a search by what just changed.
  if ((ownerChanged && criterion == "owner") || (groupChanged && criterion == "group")) {
    database->delRecs(share, path);
    return true;
  }

  const std::string owner = Request()->GetParam("owner", "").asString();
  const std::string group = Request()->GetParam("group", "").asString();
  TARNSTAT status;
  // Read after the change, so the status shows what the item has now, and for a link the link
  // itself.
  if (QLIBCFileLStat(path.c_str(), TARN_FSTAT_NAMES | TARN_FSTAT_NOFOLLOW, &status) < 0) {
    TarnLog(LOG_ERR, "%s:%d QLIBCFileLStat: (%s), %s, tarnerr=%x.", kSource, LogLine::kSearchStatFailed, path.c_str(),
            strerror(errno), QLIBCErrGet());
    return false;
  }
  // A null name marks an owner or group the request did not set.
  database->updatePermRecs(share, path, record.ownerSet ? owner.c_str() : nullptr,
                           record.groupSet ? group.c_str() : nullptr, status);
  return true;
}

// Called once per item of the request; a recursive change gets one record for its whole tree.
void OndelPropertyHandler::WriteLog(std::string user, std::string path, struct stat status, bool recursive) {
  const bool isFolder = S_ISDIR(status.st_mode);
  const long long size = isFolder ? 0 : static_cast<long long>(status.st_size);
  const DORN_ACTIONS action = recursive ? DORN_ACTION_PROPERTIES_RECURSIVE : DORN_ACTION_PROPERTIES;
  DornLibDoLog(user, path, size, action, isFolder);
}

}  // namespace Ondel
