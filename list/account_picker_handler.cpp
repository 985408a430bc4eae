/*
 * Answers the account pickers' three methods, for administrators only: Process refuses anyone else
 * before a lookup starts, then branches on the method name. The two searches walk the platform's
 * accounts, collect those MatchAccount gives a rank, let KeepBestAccounts order and cut them, and
 * share PickedReply for the answer. The third takes one exact user name and lists that user's
 * groups, without a cap. Each path ends in a single SetResponse or SetError.
 */
#include <algorithm>

#include "ondel/account_match.h"
#include "ondel/list_handlers.h"
#include "ondel/list_order.h"
#include "ondel/module_errors.h"
#include "tarn/account_list.h"
#include "tarn/strings.h"
#include "tarn/users.h"

namespace Ondel {

namespace {

// Bounds the reply, not the walk: with 120 different matching names a page gets 50 items and a
// total of 120.
const size_t kMostPicked = 50;

Json::Value PickedReply(const char* member, const char* idName, const std::vector<PickedAccount>& picked,
                        size_t matched) {
  Json::Value list(Json::arrayValue);
  for (const PickedAccount& account : picked) {
    Json::Value item;
    item["name"] = TarnEscapeForDisplay(account.name);
    // Groups are picked with an empty fullName, so their name fills both members.
    item["fullName"] = TarnEscapeForDisplay(account.fullName.empty() ? account.name : account.fullName);
    item[idName] = static_cast<Json::UInt64>(account.id);
    list.append(item);
  }
  Json::Value reply;
  reply[member] = std::move(list);
  reply["total"] = static_cast<Json::UInt64>(matched);
  return reply;
}

}  // namespace

void OndelAccountPickerHandler::Process() {
  // Account names and full names are for those who may give files away.
  if (!Request()->IsAdmin()) {
    SetError(kErrorPermissionDenied);
    return;
  }
  const std::string method = Request()->GetAPIMethod();
  if (method == "users") {
    FindUsers();
  } else if (method == "groups") {
    FindGroups();
  } else {
    UserGroups();
  }
}

void OndelAccountPickerHandler::FindUsers() {
  const std::string text = Request()->GetParam("query", "").asString();
  std::vector<PickedAccount> picked;
  TarnForEachUser([&](const TarnListedUser& user) {
    const AccountMatchRank rank = MatchAccount(text, user.name, user.fullName);
    // An empty query ranks every account as kAccountNameStarts, so all are collected here and the
    // first by name survive the cut.
    if (rank != kAccountNoMatch) picked.push_back({user.name, user.fullName, user.uid, rank});
    return true;
  });
  const size_t matched = KeepBestAccounts(&picked, kMostPicked);
  SetResponse(PickedReply("users", "uid", picked, matched));
}

void OndelAccountPickerHandler::FindGroups() {
  const std::string text = Request()->GetParam("query", "").asString();
  std::vector<PickedAccount> picked;
  // The name service keeps no other name of a group: its full name is its name.
  TarnForEachGroup([&](const TarnListedGroup& group) {
    const AccountMatchRank rank = MatchAccount(text, group.name, "");
    if (rank != kAccountNoMatch) picked.push_back({group.name, "", group.gid, rank});
    return true;
  });
  const size_t matched = KeepBestAccounts(&picked, kMostPicked);
  SetResponse(PickedReply("groups", "gid", picked, matched));
}

void OndelAccountPickerHandler::UserGroups() {
  TarnAccount account;
  std::vector<gid_t> gids;
  if (!TarnAccountByName(Request()->GetParam("user", "").asString(), &account)) {
    SetError(kErrorNoSuchUser);
    return;
  }
  if (!TarnAccountGroups(account, &gids)) {
    SetError(kErrorFailed);
    return;
  }
  // Sorted first because std::unique drops only neighbouring repeats: 100, 20, 100 becomes 20,
  // 100, 100 and then 20, 100.
  std::sort(gids.begin(), gids.end());
  gids.erase(std::unique(gids.begin(), gids.end()), gids.end());
  std::vector<std::pair<std::string, gid_t>> named;
  for (gid_t gid : gids) {
    std::string name;
    // The result is not tested, so a gid whose lookup fails still gets its item.
    TarnGroupNameByGid(gid, &name);
    named.emplace_back(name, gid);
  }
  // The user's own group first: the one a page offers with a new owner.
  std::sort(named.begin(), named.end(), [&](const auto& a, const auto& b) {
    // True only when exactly one of the two is the user's own group; otherwise the names decide,
    // which keeps the ordering consistent for std::sort.
    if ((a.second == account.gid) != (b.second == account.gid)) return a.second == account.gid;
    return CompareListNames(a.first, b.first) < 0;
  });
  Json::Value groups(Json::arrayValue);
  for (const auto& group : named) {
    Json::Value item;
    item["name"] = TarnEscapeForDisplay(group.first);
    item["gid"] = static_cast<Json::UInt>(group.second);
    // No item is marked when the platform's group list lacks account.gid; the reply's own "gid"
    // still gives it.
    item["primary"] = group.second == account.gid;
    groups.append(item);
  }
  Json::Value reply;
  reply["user"] = TarnEscapeForDisplay(account.name);
  reply["uid"] = static_cast<Json::UInt>(account.uid);
  reply["gid"] = static_cast<Json::UInt>(account.gid);
  reply["groups"] = std::move(groups);
  SetResponse(reply);
}

}  // namespace Ondel
