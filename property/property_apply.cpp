// The background child's work for "set": the folder and item checks, then
// the change of every item, with the change engine doing each path.
#include <strings.h>
#include <sys/stat.h>

#include "ondel/change_engine_decisions.h"
#include "ondel/change_reply.h"
#include "ondel/change_request.h"
#include "ondel/folder_checks.h"
#include "ondel/log_lines.h"
#include "ondel/module_errors.h"
#include "property_engine_hooks.h"
#include "tarn/fs.h"
#include "tarn/log.h"
#include "tarn/path.h"
#include "tarn/task.h"

#include <memory>

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";

// The database of the earlier search the request names, or null: its task's
// "data" names it by volume and id, which the search store takes only as
// plain names.
FileSearch::DornSearchDBTask* OpenSearchOfRequest(const TARN::APIRequest& request, const VRK::TaskMgr& tasks,
                                                  const FileSearch::DornSearchDBTaskMgr& searches) {
  const std::string id = request.GetParam("search_taskid", "").asString();
  if (!request.HasParam("search_taskid") || id.empty()) return nullptr;
  std::unique_ptr<VRK::Task> task(tasks.getTask(id.c_str()));
  if (!task) return nullptr;
  const Json::Value data = task->getProperty("data");
  if (!data.isObject() || !data["sdbid"].isString() || !data["sdbvol"].isString()) return nullptr;
  return searches.getDBTask(data["sdbvol"].asString().c_str(), data["sdbid"].asString().c_str());
}

// The item as the user sees it: the folder in the request's form, then the
// rest of the item's real path below the folder's real path. The folder
// may be the item itself.
std::string DisplayPath(const PathInfo* folder, const std::string& item) {
  if (folder == nullptr) return item;
  const std::string& real = folder->realPath;
  if (item.compare(0, real.size(), real) == 0 && (item.size() == real.size() || item[real.size()] == '/')) {
    return folder->requestPath + item.substr(real.size());
  }
  return folder->requestPath + item.substr(item.rfind('/'));
}

}  // namespace

unsigned int OndelPropertyHandler::WalkWorkersFor(int fd) const {
  struct stat st {};
  const int rotational = fd >= 0 && fstat(fd, &st) == 0 ? TarnDeviceIsRotational(st.st_dev) : -1;
  return WalkWorkerCount(conf_.Info("walk_workers", ""), TarnUsableProcessors(), rotational);
}

bool OndelPropertyHandler::ChangeProperty(PropertyValue& record, ChangeReport& report, bool descendant) {
  return ChangeEngine(*hooks_, isAdmin_).ChangeProperty(record, report, descendant);
}

bool OndelPropertyHandler::DirPropertyRecursiveChange(PropertyValue& record, ChangeReport& report,
                                                      unsigned int changed) {
  return ChangeEngine(*hooks_, isAdmin_, WalkWorkersFor(record.fd)).DirPropertyRecursiveChange(record, report, changed);
}

bool OndelPropertyHandler::CheckFoldersAndItems(const Json::Value& dirPaths, Json::Value& work) {
  FolderChecks checks(*hooks_, {isAdmin_, loginUser_, sessionId_});
  return checks.Run(dirPaths, files_, work, pathInfos_, checkedItems_);
}

bool OndelPropertyHandler::ChangeItems(const Json::Value& dirPaths, Json::Value& work) {
  ChangeReport report;
  bool ok = false;
  if (dirPaths.size() != files_.size()) {
    SetError(kErrorFailed);
    static_cast<void>(EndJournal());  // nothing was changed; its record is over
  } else if (CheckFoldersAndItems(dirPaths, work)) {
    ChecksPassed();
    ok = ApplyFileProperty(report);
    if (!EndJournal()) ok = false;
    if (!ok && !StopRequested()) TarnLog(LOG_ERR, "(%s:%d)failed to set file property", kSource, LogLine::kApplyFailed);
  } else {
    static_cast<void>(EndJournal());
  }
  work["result"] = ok ? "success" : "fail";
  if (!ok) work["errno"]["code"] = GetError();
  if (dryRun_) {
    // The preview's failures are in its own list, with their paths.
    work["preview"] = tally_.Preview();
  } else {
    AddErrItems(report, work);
    if (CountsAsked()) tally_.AddSummary(work);
  }
  return ok;
}

bool OndelPropertyHandler::CountsAsked() const {
  const TARN::APIRequest& request = *Request();
  return dryRun_ || request.HasParam("count_total") || request.HasParam("exec_only_where_present") ||
         request.HasParam("folder_mode");
}

void OndelPropertyHandler::TakeCheckedItem(unsigned int i, PropertyValue& record) {
  TakeCurrentStatus(&record, checkedItems_[i].resolved);
  record.fd = checkedItems_[i].target.get();
  record.dirFd = -1;
}

bool OndelPropertyHandler::WalksTree(unsigned int i, const PropertyValue& record) const {
  return S_ISDIR(checkedItems_[i].named.st_mode) && (record.ownerRecursive || record.modeRecursive);
}

void OndelPropertyHandler::CountEntries(PropertyValue record) {
  uint64_t total = 0;
  for (unsigned int i = 0; i < files_.size() && !StopRequested(); ++i) {
    const std::string item = files_[i].asString();
    record.path = item.c_str();
    TakeCheckedItem(i, record);
    ++total;
    if (WalksTree(i, record)) total += ChangeEngine(*hooks_, isAdmin_, WalkWorkersFor(record.fd)).CountTree(record);
  }
  // A count cut short by a stop is no total.
  if (StopRequested()) return;
  tally_.SetTotal(total);
  WriteCounts();
}

bool OndelPropertyHandler::ApplyFileProperty(ChangeReport& report) {
  VRK::TaskMgr tasks(loginUser_.c_str());
  FileSearch::DornSearchDBTaskMgr searches(loginUser_.c_str());
  PropertyValue record;
  ChangeOwnerRecords owners;
  if (!FillChangeRecord(*Request(), files_.size(), sessionId_.c_str(), loginUser_.c_str(), record, owners, *hooks_)) {
    return false;
  }
  record.dryRun = dryRun_;
  // A preview leaves no trace: no transfer-log record, no search update.
  const bool transferLog = !dryRun_ && strcasecmp(conf_.Info("filebrowserxferlog", "no"), "yes") == 0;
  std::unique_ptr<FileSearch::DornSearchDBTask> search(dryRun_ ? nullptr
                                                               : OpenSearchOfRequest(*Request(), tasks, searches));

  // One checked item per entry of files, or nothing is changed.
  if (checkedItems_.size() != files_.size()) {
    SetError(kErrorFailed);
    return false;
  }
  if (Request()->GetParam("count_total", false).asBool()) CountEntries(record);
  for (unsigned int i = 0; i < files_.size(); ++i) {
    // A stop that came while the tree was counted (or during the item
    // before) ends the change here, before this item is touched.
    if (StopRequested()) return false;
    const std::string item = files_[i].asString();
    // Everything below acts on the item as its check resolved it.
    const CheckedItem& checked = checkedItems_[i];
    const int type = TarnGetFSTypeOfFd(checked.target.get());
    if (type < 0) {
      const int code = ErrorCodeOf(item.c_str(), errno);
      report.Failed(code);
      TarnLog(LOG_ERR, "%s:%d Failed to get the file system statistics of '%s', errno: %m", kSource,
              LogLine::kItemFsTypeFailed, item.c_str());
      tally_.Failed(item.c_str(), code, true);
      return false;
    }
    if (!CheckFsType(static_cast<_tag_FSTYPE>(type), item, false)) {
      // Left as it is, and the task says so: it does not end in "success".
      report.Failed(GetError());
      tally_.Failed(item.c_str(), GetError(), true);
      continue;
    }

    std::string share = i < pathInfos_.size() ? pathInfos_[i].shareName : std::string();
    // Decided per item: an item in another share after one in "photo"
    // gets its mode changed as asked.
    record.photoShare = strcasecmp(share.c_str(), "photo") == 0;

    // The name's own status for the transfer log and the choice to walk (a
    // link is changed like a file); what will be changed for the change.
    const struct stat& status = checked.named;
    TakeCheckedItem(i, record);
    record.path = item.c_str();

    const std::string display = DisplayPath(i < pathInfos_.size() ? &pathInfos_[i] : nullptr, item);
    // The journal's rows name entries below their share's root.
    JournalBatch* const journal = background_.JournalBatchInUse();
    if (journal != nullptr && i < pathInfos_.size() &&
        !journal->SetPlace(pathInfos_[i].shareRoot, pathInfos_[i].realRoot)) {
      SetError(kErrorJournal);
      return false;
    }
    if (WalksTree(i, record)) {
      if (ChangeProperty(record, report, false) && DirPropertyRecursiveChange(record, report, 0) && transferLog) {
        WriteLog(loginUser_, display, status, true);
      }
    } else if (ChangeProperty(record, report, false) && transferLog) {
      WriteLog(loginUser_, display, status, false);
    }
    WriteProgress(item.c_str());
    if (search) ApplySearchResult(search.get(), share, item, record);
    checkedItems_[i].target.reset();  // a long request does not hold every item open to its end
    if (journal != nullptr && journal->Failed()) return false;
  }
  if (StopRequested()) return false;
  // A preview that went through succeeded, whatever it found would fail.
  if (dryRun_) return true;
  return !report.AnyFailed();
}

}  // namespace Ondel
