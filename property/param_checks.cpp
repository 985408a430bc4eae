#include "ondel/param_checks.h"

#include <algorithm>
#include <cctype>

namespace Ondel {

namespace {

template <typename T>
int FailInvalid(TARN::APIResponse* response, const char* name, const TARN::APIParameter<T>& parameter) {
  return RefuseParameter(response, name, parameter.IsSet() ? "type" : "required");
}

int CheckRequiredString(TARN::APIRequest* request, TARN::APIResponse* response, const char* name) {
  const TARN::APIParameter<std::string> parameter = request->GetAndCheckString(name, TARN::PARAM_REQUIRED, nullptr);
  if (parameter.IsInvalid()) return FailInvalid(response, name, parameter);
  return 1;
}

bool AllStrings(const Json::Value& array) {
  for (const Json::Value& element : array) {
    if (!element.isString()) return false;
  }
  return true;
}

// A path with a NUL byte would reach the system calls cut short, as another
// path than the one the checks looked at.
bool AnyHoldsNul(const Json::Value& paths) {
  for (const Json::Value& path : paths) {
    if (path.asString().find('\0') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool IsUsableSingleMode(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '-') {
    ++i;
    bool nonZero = false;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
      nonZero = nonZero || text[i] != '0';
      ++i;
    }
    // "-0" reads as zero, not as a negative number: it would set mode 000.
    return nonZero && i == text.size();
  }
  const size_t digits = i;
  unsigned long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '7') {
    value = value * 8 + static_cast<unsigned long>(text[i] - '0');
    if (value > 07777) return false;
    ++i;
  }
  return i > digits && i == text.size();
}

bool IsUsableNinePartMode(const std::string& text) {
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(text.find(':', start), text.size());
    const std::string part = text.substr(start, end - start);
    if (part != "1" && part != "0" && part != "-1") return false;
    ++parts;
    if (end == text.size()) return parts == 9;
    start = end + 1;
  }
}

int CheckPropertyStatus(TARN::APIRequest* request, TARN::APIResponse* response) {
  return CheckRequiredString(request, response, "taskid");
}

int CheckPropertyStop(TARN::APIRequest* request, TARN::APIResponse* response) {
  return CheckRequiredString(request, response, "taskid");
}

int CheckMtimeGet(TARN::APIRequest* request, TARN::APIResponse* response) {
  return CheckRequiredString(request, response, "file");
}

int CheckACLOwnerGet(TARN::APIRequest* request, TARN::APIResponse* response) {
  return CheckRequiredString(request, response, "file");
}

int CheckCompressSizeGet(TARN::APIRequest* request, TARN::APIResponse* response) {
  return CheckRequiredString(request, response, "file");
}

int CheckPropertySet(TARN::APIRequest* request, TARN::APIResponse* response) {
  using TARN::PARAM_OPTIONAL;
  using TARN::PARAM_REQUIRED;

  // Every parameter is fetched and tested for presence and type before any
  // element or value test, in this order, so the first failure reported is
  // always the same for the same request.
  const auto files = request->GetAndCheckUnitArray("files", PARAM_REQUIRED, nullptr);
  const auto dirPaths = request->GetAndCheckUnitArray("dir_paths", PARAM_REQUIRED, nullptr);
  const auto mode = request->GetAndCheckString("mode", PARAM_REQUIRED, nullptr);
  auto owner = request->GetAndCheckString("owner", PARAM_OPTIONAL, nullptr);
  owner.SetDefault("");
  auto group = request->GetAndCheckString("group", PARAM_OPTIONAL, nullptr);
  group.SetDefault("");
  auto ownerRecursive = request->GetAndCheckBool("posix_owner_recur", PARAM_OPTIONAL, nullptr);
  ownerRecursive.SetDefault(false);
  auto modeRecursive = request->GetAndCheckBool("posix_mode_recur", PARAM_OPTIONAL, nullptr);
  modeRecursive.SetDefault(false);
  auto searchTask = request->GetAndCheckString("search_taskid", PARAM_OPTIONAL, nullptr);
  searchTask.SetDefault("");
  auto searchOption = request->GetAndCheckString("searchowenropt", PARAM_OPTIONAL, nullptr);
  searchOption.SetDefault("");
  // Added later than the rest, so checked after them: a request without
  // them fails, if at all, exactly as before.
  auto countTotal = request->GetAndCheckBool("count_total", PARAM_OPTIONAL, nullptr);
  countTotal.SetDefault(false);
  auto execWherePresent = request->GetAndCheckBool("exec_only_where_present", PARAM_OPTIONAL, nullptr);
  execWherePresent.SetDefault(false);
  auto folderMode = request->GetAndCheckString("folder_mode", PARAM_OPTIONAL, nullptr);
  folderMode.SetDefault("");
  auto changeHardLinks = request->GetAndCheckBool("change_hard_links", PARAM_OPTIONAL, nullptr);
  changeHardLinks.SetDefault(false);

  if (files.IsInvalid()) return FailInvalid(response, "files", files);
  if (dirPaths.IsInvalid()) return FailInvalid(response, "dir_paths", dirPaths);
  if (mode.IsInvalid()) return FailInvalid(response, "mode", mode);
  if (owner.IsInvalid()) return FailInvalid(response, "owner", owner);
  if (group.IsInvalid()) return FailInvalid(response, "group", group);
  if (ownerRecursive.IsInvalid()) return FailInvalid(response, "posix_owner_recur", ownerRecursive);
  if (modeRecursive.IsInvalid()) return FailInvalid(response, "posix_mode_recur", modeRecursive);
  if (searchTask.IsInvalid()) return FailInvalid(response, "search_taskid", searchTask);
  if (searchOption.IsInvalid()) return FailInvalid(response, "searchowenropt", searchOption);
  if (countTotal.IsInvalid()) return FailInvalid(response, "count_total", countTotal);
  if (execWherePresent.IsInvalid()) return FailInvalid(response, "exec_only_where_present", execWherePresent);
  if (folderMode.IsInvalid()) return FailInvalid(response, "folder_mode", folderMode);
  if (changeHardLinks.IsInvalid()) return FailInvalid(response, "change_hard_links", changeHardLinks);

  if (!AllStrings(files.Get())) return RefuseParameter(response, "files", "type");
  if (!AllStrings(dirPaths.Get())) return RefuseParameter(response, "dir_paths", "type");
  if (AnyHoldsNul(files.Get())) return RefuseParameter(response, "files", "condition");
  if (AnyHoldsNul(dirPaths.Get())) return RefuseParameter(response, "dir_paths", "condition");
  // A name looked up cut short at a NUL byte would be another account.
  if (owner.Get().find('\0') != std::string::npos) return RefuseParameter(response, "owner", "condition");
  if (group.Get().find('\0') != std::string::npos) return RefuseParameter(response, "group", "condition");

  if (searchOption.IsSet()) {
    const Json::Value allowed = TARN::WebAPIUtil::ParseJson("[\"owner\", \"group\", \"\"]");
    if (!TARN::APIValidator::IsBelong(searchOption, allowed))
      return RefuseParameter(response, "searchowenropt", "condition");
  }

  // The engine reads a single-form mode with strtol; "8", "999" or
  // "rwxr-xr-x" would read as mode 000 and lock the user out of a whole tree.
  if (files.Get().size() <= 1 && !IsUsableSingleMode(mode.Get())) return RefuseParameter(response, "mode", "condition");
  // The nine-part form of several items: anything else is no mode at all,
  // refused here as the single form is rather than failing the task later.
  if (files.Get().size() > 1 && !IsUsableNinePartMode(mode.Get()))
    return RefuseParameter(response, "mode", "condition");
  // An octal mode, never "no change", and only beside the single form.
  if (folderMode.IsSet() && (files.Get().size() > 1 || !IsUsableSingleMode(folderMode.Get()) ||
                             folderMode.Get().find('-') != std::string::npos)) {
    return RefuseParameter(response, "folder_mode", "condition");
  }
  return 1;
}

}  // namespace Ondel
