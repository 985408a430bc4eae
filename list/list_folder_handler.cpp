#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "ondel/list_access.h"
#include "ondel/list_checks.h"
#include "ondel/list_entry_format.h"
#include "ondel/list_handlers.h"
#include "ondel/list_log_lines.h"
#include "ondel/list_order.h"
#include "ondel/listed_names.h"
#include "ondel/module_errors.h"
#include "ondel/name_cache.h"
#include "tarn/folder_entries.h"
#include "tarn/log.h"
#include "tarn/owned_fd.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.List";

// What each order compares beyond the name, kept beside the row only for
// that order: a name-order listing holds eight bytes per entry.
struct NameOrderKey {};
struct SizeOrderKey {
  long long size = 0;
};
struct TimeOrderKey {
  struct timespec mtime = {0, 0};
};

void KeepKey(const TarnListedStatus& st, SizeOrderKey* key) { key->size = st.size; }
void KeepKey(const TarnListedStatus& st, TimeOrderKey* key) { key->mtime = st.mtime; }
void AddKey(const NameOrderKey& /*key*/, ListSortFacts* /*facts*/) {}
void AddKey(const SizeOrderKey& key, ListSortFacts* facts) { facts->size = key.size; }
void AddKey(const TimeOrderKey& key, ListSortFacts* facts) { facts->mtime = key.mtime; }

// An entry as it is put in order. The key is a base so that an empty one
// takes no room.
template <typename Key>
struct Keyed : Key {
  ListedRow row;
};

// Reads the status of the entry of row, into *st; records in the row how
// that went. True when it was read.
bool ReadStatus(int folderFd, std::string_view name, ListedRow* row, TarnListedStatus* st) {
  row->statusRead = 1;
  if (TarnFolderEntryStatus(folderFd, std::string(name), st) != 0) {
    row->statusError = ListedStatusOfErrno(errno);
    return false;
  }
  row->statusError = kStatusRead;
  row->folder = S_ISDIR(st->mode) ? 1 : 0;
  return true;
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

Json::Value EntryReply(int folderFd, const std::string& name, unsigned char type, int statusError,
                       const TarnListedStatus& st, NameCache& names) {
  Json::Value item;
  item["name"] = TarnEscapeForDisplay(name);
  if (statusError != 0) {
    // Listed but not readable (a folder the caller may read but not search):
    // the name and the type the folder reports, and why nothing more.
    item["type"] = EntryTypeOfDirentType(type);
    item["statusError"] = statusError;
    return item;
  }
  item["type"] = EntryTypeOfMode(st.mode);
  if (S_ISLNK(st.mode)) {
    std::string target;
    if (TarnFolderEntryLinkTarget(folderFd, name, &target) == 0) item["target"] = TarnEscapeForDisplay(target);
  }
  item["size"] = static_cast<Json::Int64>(st.size);
  item["allocated"] = static_cast<Json::Int64>(st.allocated);
  item["mtime"] = static_cast<Json::Int64>(st.mtime.tv_sec);
  item["owner"] = TarnEscapeForDisplay(names.UserName(st.uid));
  item["uid"] = static_cast<Json::UInt>(st.uid);
  item["group"] = TarnEscapeForDisplay(names.GroupName(st.gid));
  item["gid"] = static_cast<Json::UInt>(st.gid);
  item["mode"] = OctalMode(st.mode);
  item["modeText"] = SymbolicMode(st.mode);
  // Present only where true, so that a listing without ACLs reads as before.
  const int marks = S_ISLNK(st.mode) ? 0 : TarnFolderEntryAclMarks(folderFd, name);
  if (marks & kTarnAclMarkExtended) item["aclExtended"] = true;
  if (marks & kTarnAclMarkDefault) item["aclDefault"] = true;
  return item;
}

// The folder's entries, hidden metadata folders left out, each name read
// once; *all counts them. Only those whose name matches filter are kept, so
// a filtered listing reads the status of the matching entries alone. The
// status is read here only where the order needs it to tell folders apart
// (folders first, and the folder read gave no type).
int ReadRows(int folderFd, const ListSortOrder& order, std::string_view filter, ListedNames* names,
             std::vector<Keyed<NameOrderKey>>* rows, size_t* all) {
  bool stored = true;
  *all = 0;
  const int read = TarnFolderForEachEntry(folderFd, [&](const char* name, size_t length, unsigned char type) {
    if (TARNEAIsHiddenDir(name)) return true;
    ++*all;
    if (!ListNameMatches(std::string_view(name, length), filter)) return true;
    Keyed<NameOrderKey> keyed;
    keyed.row = ListedRow{};
    keyed.row.type = type & 0xf;
    keyed.row.folder = type == DT_DIR ? 1 : 0;
    if (!names->Add(name, length, &keyed.row)) return stored = false;
    if (order.foldersFirst && type == DT_UNKNOWN) {
      TarnListedStatus st;
      ReadStatus(folderFd, std::string_view(name, length), &keyed.row, &st);
    }
    rows->push_back(keyed);
    return true;
  });
  if (read != 0) return errno;
  return stored ? 0 : ENOMEM;
}

// The rows with the key the order compares, from every entry's status, in
// a vector of their exact size; rows is emptied.
template <typename Key>
std::vector<Keyed<Key>> WithKeys(int folderFd, const ListedNames& names, std::vector<Keyed<NameOrderKey>>* rows) {
  std::vector<Keyed<Key>> keyed(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    keyed[i].row = (*rows)[i].row;
    TarnListedStatus st;
    if (ReadStatus(folderFd, names.NameOf(keyed[i].row), &keyed[i].row, &st)) KeepKey(st, &keyed[i]);
  }
  std::vector<Keyed<NameOrderKey>>().swap(*rows);
  return keyed;
}

// Only the page is put in order: the entries before it are only separated
// from the rest, those after it not even that. Then each entry of the page
// as the reply gives it, its status read for that (the order's read kept
// only its key), unless the order's read already failed.
template <typename Key>
Json::Value PageOfRows(int folderFd, const ListedNames& names, const ListSortOrder& order, const ListPage& page,
                       std::vector<Keyed<Key>>* rows) {
  const auto facts = [&](const Keyed<Key>& keyed) {
    ListSortFacts f;
    f.name = names.NameOf(keyed.row);
    f.folder = keyed.row.folder != 0;
    AddKey(keyed, &f);
    return f;
  };
  const auto before = [&](const Keyed<Key>& a, const Keyed<Key>& b) { return ListsBefore(facts(a), facts(b), order); };
  const auto first = rows->begin() + static_cast<std::ptrdiff_t>(page.begin);
  if (page.begin > 0 && page.begin < rows->size()) std::nth_element(rows->begin(), first, rows->end(), before);
  std::partial_sort(first, rows->begin() + static_cast<std::ptrdiff_t>(page.end), rows->end(), before);

  NameCache owners;
  Json::Value listed(Json::arrayValue);
  for (size_t i = page.begin; i < page.end; ++i) {
    ListedRow row = (*rows)[i].row;
    const std::string name(names.NameOf(row));
    TarnListedStatus st;
    int statusError = ErrorOfListedStatus(static_cast<ListedStatusError>(row.statusError));
    if (statusError == 0 && !ReadStatus(folderFd, name, &row, &st)) {
      statusError = ErrorOfListedStatus(static_cast<ListedStatusError>(row.statusError));
    }
    listed.append(EntryReply(folderFd, name, static_cast<unsigned char>(row.type), statusError, st, owners));
  }
  return listed;
}

}  // namespace

void OndelListFolderHandler::Process() {
  TARN::APIRequest& request = *Request();
  std::string folder = request.GetParam("path", "").asString();
  if (request.HasParam("real_path")) {
    folder =
        RequestFormOfRealPath(request.GetParam("real_path").asString(), ListShareRoots(request.GetLoginUserName()));
    if (folder.empty()) {
      SetError(kErrorUnusablePath);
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
  const TarnOwnedFd folderFd(fd);

  ListedNames names;
  std::vector<Keyed<NameOrderKey>> rows;
  const ListSortOrder order = OrderFrom(request);
  const std::string filter = request.GetParam("filter", "").asString();
  size_t total = 0;
  const int err = ReadRows(folderFd.get(), order, filter, &names, &rows, &total);
  if (err != 0) {
    TarnLog(LOG_ERR, "%s:%d Failed to read %s, %s", kSource, ListLogLine::kFolderReadFailed,
            TarnEscapeBytes(info.realPath).c_str(), strerror(err));
    SetError(ErrorOfListedStatus(ListedStatusOfErrno(err)));
    return;
  }
  // The page is one of the matching entries; without a filter they are all.
  const size_t matching = rows.size();
  const size_t offset = CountFrom(request, "offset", static_cast<size_t>(-1), 0);
  const size_t limit = CountFrom(request, "limit", kListMaxLimit, kListDefaultLimit);
  const ListPage page = PageOf(matching, offset, limit);
  // Sorting by name needs no status; size and time need every entry's.
  Json::Value listed;
  if (order.key == ListSortKey::kSize) {
    std::vector<Keyed<SizeOrderKey>> sized = WithKeys<SizeOrderKey>(folderFd.get(), names, &rows);
    listed = PageOfRows(folderFd.get(), names, order, page, &sized);
  } else if (order.key == ListSortKey::kMtime) {
    std::vector<Keyed<TimeOrderKey>> timed = WithKeys<TimeOrderKey>(folderFd.get(), names, &rows);
    listed = PageOfRows(folderFd.get(), names, order, page, &timed);
  } else {
    listed = PageOfRows(folderFd.get(), names, order, page, &rows);
  }

  Json::Value reply;
  reply["path"] = TarnEscapeForDisplay(info.requestPath);
  reply["realPath"] = TarnEscapeForDisplay(info.realPath);
  reply["share"] = TarnEscapeForDisplay(info.shareRoot);
  reply["total"] = static_cast<Json::UInt64>(total);
  if (!filter.empty()) reply["matching"] = static_cast<Json::UInt64>(matching);
  reply["offset"] = static_cast<Json::UInt64>(offset);
  reply["limit"] = static_cast<Json::UInt64>(limit);
  reply["entries"] = std::move(listed);
  SetResponse(reply);
}

}  // namespace Ondel
