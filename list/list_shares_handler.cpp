#include <algorithm>

#include "ondel/list_access.h"
#include "ondel/list_handlers.h"
#include "ondel/list_order.h"
#include "tarn/share.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {

Json::Value ShareReply(const std::string& name, const PathInfo& info, const TarnShare& share, const char* privilege) {
  Json::Value item;
  item["name"] = name;
  item["path"] = info.requestPath;
  item["realPath"] = TarnEscapeForDisplay(info.realPath);
  item["kind"] = info.kind;
  item["privilege"] = privilege;
  item["readOnly"] = share.readOnly;
  item["encrypted"] = share.encrypted;
  item["acl"] = share.acl;
  return item;
}

}  // namespace

void OndelListSharesHandler::Process() {
  const std::string user = Request()->GetLoginUserName();
  std::vector<std::pair<std::string, Json::Value>> found;
  for (const TarnShare& share : TarnShareList()) {
    // Virtual shares are left out: "folder" cannot list them.
    if (share.kind == TARN_SHARE_VIRTUAL) continue;
    const std::string name = share.kind == TARN_SHARE_HOMES ? "home" : share.name;
    const char* privilege = "rw";  // everyone has full rights in their own home folder
    if (share.kind == TARN_SHARE_ORDINARY) {
      const int error = ShareListPrivilege(*Request(), "/" + name, &privilege);
      if (error != 0) {
        SetError(error);
        return;
      }
      if (privilege == nullptr) continue;
    }
    // Only a folder that is there (the caller's home folder may not be) and
    // whose root resolves is offered.
    PathInfo info;
    if (PathInfoFactory::create(user.c_str(), "/" + name, info) == 0) continue;
    found.emplace_back(name, ShareReply(name, info, share, privilege));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return CompareListNames(a.first, b.first) < 0; });
  Json::Value shares(Json::arrayValue);
  for (auto& share : found) shares.append(std::move(share.second));
  Json::Value reply;
  reply["total"] = shares.size();
  reply["shares"] = std::move(shares);
  SetResponse(reply);
}

}  // namespace Ondel
