#include "ondel/change_request.h"
#include "ondel/log_lines.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tarn/dornlib.h"
#include "tarn/error.h"
#include "tarn/log.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";

bool IsDomainName(const std::string& name) {
  return name.find('\\') != std::string::npos || name.find('@') != std::string::npos;
}

long Read(const std::string& text, int base) { return strtol(text.c_str(), nullptr, base); }

}  // namespace

bool FillChangeRecord(const TARN::APIRequest& request, unsigned int itemCount, const char* sessionId,
                      const char* loginUser, PropertyValue& record, ChangeOwnerRecords& owners, ChangeHooks& hooks) {
  const std::string owner = request.GetParam("owner", "").asString();
  if (request.HasParam("owner") && !owner.empty()) {
    if (TARNUserGet(owner.c_str(), &owners.user) < 0) {
      TarnLog(LOG_ERR, "%s:%d Failed to Load User [%s] [0x%04X %s:%d]", kSource, LogLine::kOwnerUnknown, owner.c_str(),
              QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
      if (IsDomainName(owner)) hooks.SetError(448);
      return false;
    }
    record.ownerSet = true;
    record.newUid = owners.user->uid;
  }

  const std::string group = request.GetParam("group", "").asString();
  if (request.HasParam("group") && !group.empty()) {
    if (TARNGroupGet(group.c_str(), &owners.group) < 0) {
      TarnLog(LOG_ERR, "%s:%d Failed to Load Group [%s] [0x%04X %s:%d]", kSource, LogLine::kGroupUnknown, group.c_str(),
              QLIBCErrGet(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
      if (IsDomainName(group)) hooks.SetError(449);
      return false;
    }
    record.groupSet = true;
    record.newGid = owners.group->gid;
  }

  record.ownerRecursive = request.GetParam("posix_owner_recur", false).asBool();
  record.modeRecursive = request.GetParam("posix_mode_recur", false).asBool();
  record.execOnlyWherePresent = request.GetParam("exec_only_where_present", false).asBool();
  record.changeHardLinked = request.GetParam("change_hard_links", false).asBool();
  // The parameter check let only an octal mode through.
  const std::string folderMode = request.GetParam("folder_mode", "").asString();
  record.folderModeSet = request.HasParam("folder_mode") && !folderMode.empty();
  record.folderMode = record.folderModeSet ? static_cast<uint32_t>(Read(folderMode, 8)) : 0;

  const std::string mode = request.GetParam("mode", "").asString();
  if (itemCount <= 1) {
    // Negative means no change; otherwise the same digits are the octal mode.
    record.modeSet = Read(mode, 10) >= 0;
    record.newMode = record.modeSet ? static_cast<int32_t>(Read(mode, 8)) : 0;
  } else {
    std::vector<std::string> parts;
    StringExplode(parts, mode, ":");
    if (parts.size() != 9) return false;
    record.modeSet = false;
    for (int k = 0; k < 9; ++k) {
      // Set, clear or keep; anything else (empty, a word) is no mode at
      // all, and read as a number it would clear the right.
      if (parts[k] != "1" && parts[k] != "0" && parts[k] != "-1") return false;
      record.modeParts[k] = static_cast<int32_t>(Read(parts[k], 10));
      if (parts[k] != "-1") record.modeSet = true;
    }
    record.newMode = 0;
  }

  if (DornLibUGIDSet(sessionId, loginUser) != 0) {
    TarnLog(LOG_ERR, "%s(%d) : failed to set UGID for id=%s of user=%s", kSource, LogLine::kChangeSwitchFailed,
            sessionId, loginUser);
    hooks.SetError(407);
    return false;
  }
  record.actingUid = geteuid() == 0 ? TarnCgiUIDGet(sessionId, loginUser) : geteuid();
  record.multiple = itemCount > 1;
  record.photoShare = false;
  return true;
}

}  // namespace Ondel
