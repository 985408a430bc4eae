// The checks every folder and item of a "set" request passes before the
// change engine touches any path: the folder is resolved into its record,
// the item into a real path inside it that passes the path check, and each
// share, once per request, is tested for the user's privilege and its state.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "ondel/change_engine.h"
#include "tarn/path.h"
#include "tarn/share.h"

namespace Ondel {

struct RequestIdentity {
  bool admin = false;
  std::string loginUser;
  std::string sessionId;
};

class FolderChecks {
 public:
  FolderChecks(ChangeHooks& hooks, RequestIdentity identity) : hooks_(hooks), identity_(std::move(identity)) {}
  ~FolderChecks();
  FolderChecks(const FolderChecks&) = delete;
  FolderChecks& operator=(const FolderChecks&) = delete;

  // True when every folder passed: files then holds real paths and
  // pathInfos one record per item. False at the first refusal, with the
  // handler's error number set (none for the stop flag) and, for a share
  // with an access control list, work["errno"]["arg"] = "ACL".
  bool Run(const Json::Value& dirPaths, Json::Value& files, Json::Value& work, std::vector<PathInfo>& pathInfos);

 private:
  bool CheckItem(unsigned int i, bool isVirtual, const std::string& folder, const PathInfo& info, Json::Value& files);
  bool CheckShare(const std::string& folder, const std::string& shareName, bool isVirtual, Json::Value& work);

  ChangeHooks& hooks_;
  RequestIdentity identity_;
  std::map<std::string, bool> testedShares_;
  bool layerReady_ = false;
  TARN_SHARE* share_ = nullptr;  // held from TARNShareGet until its test passed
};

}  // namespace Ondel
