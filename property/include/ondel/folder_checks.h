// The checks every folder and item of a "set" request passes before the
// change engine touches any path: the folder is resolved into its record,
// the item into a real path inside it that passes the path check, and each
// share, once per request, is tested for the user's privilege and its state.
#pragma once

#include <json/json.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "ondel/change_engine.h"
#include "tarn/owned_fd.h"
#include "tarn/path.h"

namespace Ondel {

struct RequestIdentity {
  bool admin = false;
  std::string loginUser;
  std::string sessionId;
};

// An item as the checks resolved it, kept until it is changed so that the
// change acts on exactly what was checked and never resolves the name again.
struct CheckedItem {
  TarnOwnedFd target;       // O_PATH handle: the item, or what its final link points to
  struct stat named {};     // the name's own status (a link's own, for a link)
  struct stat resolved {};  // the status of target
};

class FolderChecks {
 public:
  FolderChecks(ChangeHooks& hooks, RequestIdentity identity) : hooks_(hooks), identity_(std::move(identity)) {}
  FolderChecks(const FolderChecks&) = delete;
  FolderChecks& operator=(const FolderChecks&) = delete;

  // True when every folder passed: files then holds real paths, pathInfos
  // one record per item and items one resolved handle per item. False at the first refusal, with the
  // handler's error number set (none for the stop flag) and, for a share
  // with an access control list, work["errno"]["arg"] = "ACL".
  bool Run(const Json::Value& dirPaths, Json::Value& files, Json::Value& work, std::vector<PathInfo>& pathInfos,
           std::vector<CheckedItem>& items);

 private:
  bool CheckItem(unsigned int i, bool isVirtual, const std::string& folder, const PathInfo& info, Json::Value& files,
                 CheckedItem& checked);
  bool CheckShare(const std::string& folder, const std::string& shareName, bool isVirtual, Json::Value& work);

  ChangeHooks& hooks_;
  RequestIdentity identity_;
  std::map<std::string, bool> testedShares_;
  bool layerReady_ = false;
};

}  // namespace Ondel
