#include "ondel/list_checks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "ondel/param_refusal.h"

namespace Ondel {

namespace {

// An optional string parameter that, when present, is one of allowed.
int CheckChoice(TARN::APIRequest* request, TARN::APIResponse* response, const char* name, const char* allowed) {
  const auto parameter = request->GetAndCheckString(name, TARN::PARAM_OPTIONAL, nullptr);
  if (parameter.IsInvalid()) return RefuseParameter(response, name, "type");
  if (parameter.IsSet() && !TARN::APIValidator::IsBelong(parameter, TARN::WebAPIUtil::ParseJson(allowed))) {
    return RefuseParameter(response, name, "condition");
  }
  return 1;
}

int CheckCount(TARN::APIRequest* request, TARN::APIResponse* response, const char* name, size_t max) {
  if (!request->HasParam(name)) return 1;
  size_t value = 0;
  const char* reason = ReadListCount(request->GetParam(name), max, &value);
  return *reason == '\0' ? 1 : RefuseParameter(response, name, reason);
}

// A path or name with a NUL byte would reach the system calls cut short at
// it, as another folder or account than the one asked about.
bool HoldsNul(const TARN::APIParameter<std::string>& parameter) {
  return parameter.IsSet() && parameter.Get().find('\0') != std::string::npos;
}

}  // namespace

// *out is written only on success, so a caller's preset value survives a refusal.
const char* ReadListCount(const Json::Value& value, size_t max, size_t* out) {
  if (value.isString()) {
    const std::string text = value.asString();
    // A sign is not a digit: "-1" as text is refused for its type, the JSON integer -1 for its
    // condition.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "type";
    // Leading zeros aside, more digits than max has is beyond it.
    const size_t first = std::min(text.find_first_not_of('0'), text.size());
    // With max 5000, "00000500" keeps three digits and goes on, while "50000" keeps five against
    // four and stops. For "000" the search finds nothing, and min turns that into the length,
    // leaving no digits.
    if (text.size() - first > std::to_string(max).size()) return "condition";
    // strtoull does not clear errno on success, so an old ERANGE would refuse a good number.
    errno = 0;
    const unsigned long long number = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number > max) return "condition";
    *out = static_cast<size_t>(number);
    return "";
  }
  if (!value.isIntegral()) return "type";
  // Negative numbers have to go first: asUInt64 raises an error on them.
  if (value.isInt64() && value.asInt64() < 0) return "condition";
  if (value.asUInt64() > max) return "condition";
  *out = static_cast<size_t>(value.asUInt64());
  return "";
}

int CheckListShares(TARN::APIRequest* /*request*/, TARN::APIResponse* /*response*/) { return 1; }

int CheckPathOrRealPath(TARN::APIRequest* request, TARN::APIResponse* response) {
  const auto path = request->GetAndCheckString("path", TARN::PARAM_OPTIONAL, nullptr);
  const auto realPath = request->GetAndCheckString("real_path", TARN::PARAM_OPTIONAL, nullptr);
  if (path.IsInvalid()) return RefuseParameter(response, "path", "type");
  if (realPath.IsInvalid()) return RefuseParameter(response, "real_path", "type");
  if (!path.IsSet() && !realPath.IsSet()) return RefuseParameter(response, "path", "required");
  if (path.IsSet() && realPath.IsSet()) return RefuseParameter(response, "real_path", "condition");
  if (HoldsNul(path)) return RefuseParameter(response, "path", "condition");
  if (HoldsNul(realPath)) return RefuseParameter(response, "real_path", "condition");
  return 1;
}

int CheckListFolder(TARN::APIRequest* request, TARN::APIResponse* response) {
  // The folder by its request form or by its real path: exactly one of them.
  if (!CheckPathOrRealPath(request, response)) return 0;
  if (!CheckChoice(request, response, "sort_by", "[\"name\", \"size\", \"mtime\"]")) return 0;
  if (!CheckChoice(request, response, "sort_direction", "[\"asc\", \"desc\"]")) return 0;
  if (request->GetAndCheckBool("folders_first", TARN::PARAM_OPTIONAL, nullptr).IsInvalid()) {
    return RefuseParameter(response, "folders_first", "type");
  }
  // The filter is compared with names, which hold no NUL; one longer than a
  // name may be (255 bytes) could match nothing.
  const auto filter = request->GetAndCheckString("filter", TARN::PARAM_OPTIONAL, nullptr);
  if (filter.IsInvalid()) return RefuseParameter(response, "filter", "type");
  if (HoldsNul(filter) || (filter.IsSet() && filter.Get().size() > kListMaxFilterBytes)) {
    return RefuseParameter(response, "filter", "condition");
  }
  // Any offset is usable: past the end it gives an empty page.
  if (!CheckCount(request, response, "offset", static_cast<size_t>(-1))) return 0;
  return CheckCount(request, response, "limit", kListMaxLimit);
}

int CheckAccountQuery(TARN::APIRequest* request, TARN::APIResponse* response) {
  if (request->GetAndCheckString("query", TARN::PARAM_OPTIONAL, nullptr).IsInvalid()) {
    return RefuseParameter(response, "query", "type");
  }
  return 1;
}

int CheckAccountUserGroups(TARN::APIRequest* request, TARN::APIResponse* response) {
  const auto user = request->GetAndCheckString("user", TARN::PARAM_REQUIRED, nullptr);
  if (user.IsInvalid()) return RefuseParameter(response, "user", user.IsSet() ? "type" : "required");
  if (HoldsNul(user)) return RefuseParameter(response, "user", "condition");
  return 1;
}

}  // namespace Ondel
