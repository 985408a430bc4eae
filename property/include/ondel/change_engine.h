// The change engine of "set": one path (ChangeProperty) and a folder's whole
// tree (DirPropertyRecursiveChange), race-free against other users of the
// share. The handler supplies error reporting, progress and the stop flag.
#pragma once

#include <json/json.h>

#include <string>

#include "ondel/property_value.h"

namespace Ondel {

class ChangeHooks {
 public:
  virtual ~ChangeHooks() = default;
  virtual bool IsAdministrator() const = 0;
  virtual bool StopRequested() const = 0;
  virtual void SetError(int error) = 0;
  // Appends an error item for errno err of path to list["errItems"].
  virtual void SetErrorNo(Json::Value& list, const char* path, int err) = 0;
  // The file-system type of the folder open at fd (path names it), negative on failure.
  virtual int FolderFsType(int fd, const char* path) = 0;
  // False, with the handler's error number set, for a file system not to be touched.
  virtual bool CheckFsType(int type, const std::string& path, Json::Value& list) = 0;
  virtual void WriteProgress(const char* path) = 0;
};

class ChangeEngine {
 public:
  explicit ChangeEngine(ChangeHooks& hooks) : hooks_(hooks) {}

  // Mode, then owner and group of the record's path; false when a change
  // failed (an error item says why) or the path is empty.
  bool ChangeProperty(PropertyValue& record, Json::Value& list, bool descendant);

  // Everything below the record's folder, depth first, each folder after its
  // contents and the folder itself last; progress every 500 files.
  bool DirPropertyRecursiveChange(PropertyValue& record, Json::Value& list, unsigned int changed);

 private:
  class PathBuffer;
  bool Walk(int folderFd, PropertyValue& folder, Json::Value& list, unsigned int changed, PathBuffer& path);
  void VisitEntry(int folderFd, const char* name, const PropertyValue& folder, Json::Value& list, unsigned int& changed,
                  PathBuffer& path, bool& stop);

  ChangeHooks& hooks_;
  unsigned int depth_ = 0;  // folders open in the walk now
};

// Lets the process open as many handles as its hard limit allows, so the
// depth a walk can reach is bounded by the system, not by a soft default.
void RaiseOpenFileLimit();

}  // namespace Ondel
