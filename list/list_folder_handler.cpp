/*
 * Answers one page of a folder: the path becomes a request form, OpenFolderForListing checks and
 * opens it, and the entries read from that descriptor become rows. Statuses are read before
 * sorting only where the order depends on them, and otherwise just for the page's rows, which
 * spares a status call for the others. The comparison works on pointers into the row vector, so
 * rows must neither move nor be added once sorting starts.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ondel/list_access.h"
#include "ondel/list_checks.h"
#include "ondel/list_entry_format.h"
#include "ondel/list_handlers.h"
#include "ondel/list_order.h"
#include "ondel/name_cache.h"
#include "tarn/folder_entries.h"
#include "tarn/log.h"
#include "tarn/owned_fd.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.List";

// One entry while the listing is built: its status is read once, and only
// when the order or the page needs it.
struct Row {
  TarnFolderEntry entry;
  std::string folded;  // FoldedListName(entry.name)
  // Holds an answer only when statusRead is true and statusError is 0.
  TarnListedStatus status;
  bool statusRead = false;
  int statusError = 0;  // the error number when the status could not be read
};

int ErrorOfErrno(int err) { return err == EACCES || err == EPERM ? 407 : err == ENOENT ? 1811 : 401; }

void ReadStatus(int folderFd, Row& row) {
  if (row.statusRead) return;
  // Set before the attempt, so a failed read is remembered and not tried again.
  row.statusRead = true;
  if (TarnFolderEntryStatus(folderFd, row.entry.name, &row.status) != 0) row.statusError = ErrorOfErrno(errno);
}

bool IsFolder(const Row& row) {
  // Without a usable status the folder read's type decides, and DT_UNKNOWN then counts as no
  // folder.
  return row.statusRead && row.statusError == 0 ? S_ISDIR(row.status.mode) : row.entry.type == DT_DIR;
}

ListSortFacts FactsOf(const Row& row) {
  ListSortFacts facts;
  // The facts point into row and must not outlive it.
  facts.name = &row.entry.name;
  facts.folded = &row.folded;
  facts.folder = IsFolder(row);
  // When sorting by name these may be unread; ListsBefore does not look at them then.
  facts.size = row.status.size;
  facts.mtime = row.status.mtime;
  return facts;
}

ListSortOrder OrderFrom(TARN::APIRequest& request) {
  ListSortOrder order;
  const std::string key = request.GetParam("sort_by", "name").asString();
  order.key = key == "size" ? ListSortKey::kSize : key == "mtime" ? ListSortKey::kMtime : ListSortKey::kName;
  order.descending = request.GetParam("sort_direction", "asc").asString() == "desc";
  auto foldersFirst = request.GetAndCheckBool("folders_first", TARN::PARAM_OPTIONAL, nullptr);
  foldersFirst.SetDefault(false);
  order.foldersFirst = foldersFirst.Get();
  return order;
}

size_t CountFrom(const TARN::APIRequest& request, const char* name, size_t max, size_t fallback) {
  size_t value = fallback;
  // A refused value leaves the fallback in place, because ReadListCount writes only on success.
  if (request.HasParam(name)) ReadListCount(request.GetParam(name), max, &value);
  return value;
}

Json::Value EntryReply(int folderFd, const Row& row, NameCache& names) {
  Json::Value item;
  item["name"] = TarnEscapeForDisplay(row.entry.name);
  if (row.statusError != 0) {
    // Listed but not readable (a folder the caller may read but not search):
    // the name and the type the folder reports, and why nothing more.
    item["type"] = EntryTypeOfDirentType(row.entry.type);
    item["statusError"] = row.statusError;
    return item;
  }
  const TarnListedStatus& st = row.status;
  item["type"] = EntryTypeOfMode(st.mode);
  if (S_ISLNK(st.mode)) {
    std::string target;
    // A link whose target cannot be read is still listed, without "target".
    if (TarnFolderEntryLinkTarget(folderFd, row.entry.name, &target) == 0)
      item["target"] = TarnEscapeForDisplay(target);
  }
  item["size"] = static_cast<Json::Int64>(st.size);
  item["allocated"] = static_cast<Json::Int64>(st.allocated);
  // Whole seconds only, while sorting also compares nanoseconds, so rows with the same mtime here
  // may not be in name order.
  item["mtime"] = static_cast<Json::Int64>(st.mtime.tv_sec);
  item["owner"] = TarnEscapeForDisplay(names.UserName(st.uid));
  item["uid"] = static_cast<Json::UInt>(st.uid);
  item["group"] = TarnEscapeForDisplay(names.GroupName(st.gid));
  item["gid"] = static_cast<Json::UInt>(st.gid);
  item["mode"] = OctalMode(st.mode);
  item["modeText"] = SymbolicMode(st.mode);
  return item;
}

}  // namespace

void OndelListFolderHandler::Process() {
  TARN::APIRequest& request = *Request();
  std::string folder = request.GetParam("path", "").asString();
  if (request.HasParam("real_path")) {
    folder =
        RequestFormOfRealPath(request.GetParam("real_path").asString(), ListShareRoots(request.GetLoginUserName()));
    if (folder.empty()) {
      SetError(402);
      return;
    }
  }
  PathInfo info;
  int fd = -1;
  const int refused = OpenFolderForListing(request, folder, &info, &fd);
  if (refused != 0) {
    SetError(refused);
    return;
  }
  // Takes over the descriptor, so every return below closes it.
  const OwnedFd folderFd(fd);

  std::vector<TarnFolderEntry> entries;
  if (TarnFolderReadEntries(folderFd.get(), &entries) != 0) {
    // Kept at once, since the logging calls may change errno.
    const int err = errno;
    TarnLog(LOG_ERR, "%s:%d Failed to read %s, %s", kSource, __LINE__, TarnEscapeBytes(info.realPath).c_str(),
            strerror(err));
    SetError(ErrorOfErrno(err));
    return;
  }
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (TarnFolderEntry& entry : entries) {
    // Dropped before counting, so "total" and offsets leave hidden folders out.
    if (TARNEAIsHiddenDir(entry.name.c_str())) continue;
    // Has to come before the move, which leaves entry.name without a dependable value.
    std::string folded = FoldedListName(entry.name);
    rows.push_back(Row{std::move(entry), std::move(folded), TarnListedStatus(), false, 0});
  }
  entries.clear();

  const ListSortOrder order = OrderFrom(request);
  // Sorting by name needs no status, folders first only where the folder
  // read gave no type; size and time need every entry's.
  for (Row& row : rows) {
    if (order.key != ListSortKey::kName || (order.foldersFirst && row.entry.type == DT_UNKNOWN)) {
      ReadStatus(folderFd.get(), row);
    }
  }
  const size_t offset = CountFrom(request, "offset", static_cast<size_t>(-1), 0);
  const size_t limit = CountFrom(request, "limit", kListMaxLimit, kListDefaultLimit);
  const ListPage page = PageOf(rows.size(), offset, limit);
  // Only the page is put in order: the entries before it are only
  // separated from the rest, those after it not even that. Pointers move,
  // not the rows.
  std::vector<Row*> sorted;
  sorted.reserve(rows.size());
  for (Row& row : rows) sorted.push_back(&row);
  const auto before = [&](const Row* a, const Row* b) { return ListsBefore(FactsOf(*a), FactsOf(*b), order); };
  const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(page.begin);
  // With 1000 rows, offset 200 and limit 50, this puts the first 200 in front in no set order, and
  // partial_sort then orders 50 of the remaining 800. At offset 0 or for an empty page past the
  // end there is nothing to separate.
  if (page.begin > 0 && page.begin < sorted.size()) std::nth_element(sorted.begin(), first, sorted.end(), before);
  std::partial_sort(first, sorted.begin() + static_cast<std::ptrdiff_t>(page.end), sorted.end(), before);
  NameCache names;
  Json::Value listed(Json::arrayValue);
  for (size_t i = page.begin; i < page.end; ++i) {
    // Must follow the sort: once a status is read, IsFolder answers from it, so a read during
    // sorting could change how a row compares.
    ReadStatus(folderFd.get(), *sorted[i]);
    listed.append(EntryReply(folderFd.get(), *sorted[i], names));
  }

  Json::Value reply;
  reply["path"] = TarnEscapeForDisplay(info.requestPath);
  reply["realPath"] = TarnEscapeForDisplay(info.realPath);
  reply["share"] = TarnEscapeForDisplay(info.shareRoot);
  // Counts the rows of the whole folder, not of the page, so a client can work out further
  // offsets.
  reply["total"] = static_cast<Json::UInt64>(rows.size());
  reply["offset"] = static_cast<Json::UInt64>(offset);
  reply["limit"] = static_cast<Json::UInt64>(limit);
  reply["entries"] = std::move(listed);
  SetResponse(reply);
}

}  // namespace Ondel
