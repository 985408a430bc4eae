#include "ondel/change_request.h"
#include "ondel/log_lines.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ondel/module_errors.h"
#include "tarn/dornlib.h"
#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";

// Domain accounts are told by their form alone, "DOM\ann" or "ann@dom"; a failed lookup sets an
// error through the hooks only for these.
bool IsDomainName(const std::string& name) {
  return name.find('\\') != std::string::npos || name.find('@') != std::string::npos;
}

long Read(const std::string& text, int base) { return strtol(text.c_str(), nullptr, base); }

}  // namespace

ChangeParameters ReadChangeParameters(const TARN::APIRequest& request, unsigned int itemCount) {
  ChangeParameters parameters;
  ChangeAsked& asked = parameters.asked;
  if (request.HasParam("owner")) parameters.owner = request.GetParam("owner", "").asString();
  if (request.HasParam("group")) parameters.group = request.GetParam("group", "").asString();

  asked.ownerRecursive = request.GetParam("posix_owner_recur", false).asBool();
  asked.modeRecursive = request.GetParam("posix_mode_recur", false).asBool();
  asked.execOnlyWherePresent = request.GetParam("exec_only_where_present", false).asBool();
  asked.changeHardLinked = request.GetParam("change_hard_links", false).asBool();
  // The parameter check let only an octal mode through.
  const std::string folderMode = request.GetParam("folder_mode", "").asString();
  asked.folderModeSet = request.HasParam("folder_mode") && !folderMode.empty();
  asked.folderMode = asked.folderModeSet ? static_cast<uint32_t>(Read(folderMode, 8)) : 0;

  const std::string mode = request.GetParam("mode", "").asString();
  asked.multiple = itemCount > 1;
  if (itemCount <= 1) {
    // Negative means no change; otherwise the same digits are the octal mode.
    asked.modeSet = Read(mode, 10) >= 0;
    asked.newMode = asked.modeSet ? static_cast<int32_t>(Read(mode, 8)) : 0;
    return parameters;
  }
  std::vector<std::string> parts;
  StringExplode(parts, mode, ":");
  parameters.usable = parts.size() == 9;
  for (size_t k = 0; k < 9 && parameters.usable; ++k) {
    // Set, clear or keep; anything else (empty, a word) is no mode at
    // all, and read as a number it would clear the right.
    parameters.usable = parts[k] == "1" || parts[k] == "0" || parts[k] == "-1";
    asked.modeParts[k] = static_cast<int32_t>(Read(parts[k], 10));
    if (parts[k] != "-1") asked.modeSet = true;
  }
  if (!parameters.usable) asked.modeSet = false;
  asked.newMode = 0;
  return parameters;
}

bool LookUpOwners(const ChangeParameters& parameters, ChangeAsked& asked, ChangeOwnerRecords& owners,
                  ChangeHooks& hooks) {
  const std::string& owner = parameters.owner;
  if (!owner.empty()) {
    if (TARNUserGet(owner.c_str(), &owners.user) < 0) {
      TarnLog(LOG_ERR, "%s:%d Failed to Load User [%s] [0x%04X %s:%d]", kSource, LogLine::kOwnerUnknown, owner.c_str(),
              QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
      if (IsDomainName(owner)) hooks.SetError(kErrorOwnerNotInDomain);
      return false;
    }
    asked.ownerSet = true;
    asked.newUid = owners.user->uid;
  }

  const std::string& group = parameters.group;
  if (!group.empty()) {
    if (TARNGroupGet(group.c_str(), &owners.group) < 0) {
      TarnLog(LOG_ERR, "%s:%d Failed to Load Group [%s] [0x%04X %s:%d]", kSource, LogLine::kGroupUnknown, group.c_str(),
              QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
      if (IsDomainName(group)) hooks.SetError(kErrorGroupNotInDomain);
      return false;
    }
    asked.groupSet = true;
    asked.newGid = owners.group->gid;
  }
  return true;
}

bool SwitchToLoginUser(const char* sessionId, const char* loginUser, uint32_t& actingUid, ChangeHooks& hooks) {
  if (DornLibUGIDSet(sessionId, loginUser) != 0) {
    TarnLog(LOG_ERR, "%s(%d) : failed to set UGID for id=%s of user=%s", kSource, LogLine::kChangeSwitchFailed,
            sessionId, loginUser);
    hooks.SetError(kErrorPermissionDenied);
    return false;
  }
  actingUid = geteuid() == 0 ? TarnCgiUIDGet(sessionId, loginUser) : geteuid();
  return true;
}

bool FillChangeRecord(const TARN::APIRequest& request, unsigned int itemCount, const char* sessionId,
                      const char* loginUser, PropertyValue& record, ChangeOwnerRecords& owners, ChangeHooks& hooks) {
  ChangeParameters parameters = ReadChangeParameters(request, itemCount);
  // The accounts are looked up (and an unknown one logged) before a mode
  // that cannot be used fails the stage, as they always were.
  if (!LookUpOwners(parameters, parameters.asked, owners, hooks)) return false;
  if (!parameters.usable) return false;
  if (!SwitchToLoginUser(sessionId, loginUser, record.actingUid, hooks)) return false;
  static_cast<ChangeAsked&>(record) = parameters.asked;
  record.photoShare = false;
  return true;
}

}  // namespace Ondel
