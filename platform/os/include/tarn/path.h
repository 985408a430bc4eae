// Folder records and the path check: how a path of the request form
// ("/NAME/rest") becomes a real path, and how a real path is proven to lie
// inside its share.
#pragma once

#include <string>

// A folder as the file manager knows it. The seven strings, in order:
struct PathInfo {
  std::string requestPath;   // 1: the folder in the request's form, "/NAME/rest" without trailing "/"
  std::string shareRoot;     // 2: the share in the request's form, "/NAME"
  std::string realPath;      // 3: the folder's real path, which the operating system opens
  std::string shareName;     // 4: the share's name ("home" for the user's own home folder)
  std::string realRoot;      // 5: the share's real root
  std::string relativePath;  // 6: the folder below the share's root, "" for the root itself
  std::string kind;          // 7: "share", "home" or "vshare"
};

class PathInfoFactory {
 public:
  // Fills info for folder and returns nonzero. 0 on failure, with the reason
  // in QLIBCErrGet(): 0x0600 no such share or folder, 0x0300 a path that
  // leaves its share, 0x1000 not of the request form.
  static int create(const char* user, const std::string& folder, PathInfo& info);
};

// Nonzero when shareName names the requesting user's own home folder.
int IsDirUserHome(const char* shareName, const char* user);

// Nonzero for the names of the platform's hidden metadata folders.
int TARNEAIsHiddenDir(const char* name);

enum { TARN_CHECK_NO_HIDDEN = 32 };  // refuse paths through hidden metadata folders

// 0 when the real path lies inside a share: it is resolved beneath the
// share's real root with no "..", no escape through a symbolic link, no
// crossing into another mount. A final symbolic link is followed when
// followLink is true, and must then end inside the same share too. Nonzero
// when refused, with 0x0600 (missing) or 0x0300 (outside its share, hidden
// folder, no permission) in QLIBCErrGet(). resolved, when not null, receives
// the share's real root.
int DornCheckPath(const char* path, bool followLink, int flags, std::string* resolved, bool local, bool isVirtual,
                  const char* user);

// The same resolution, keeping the result: an O_PATH descriptor of the path
// (or of the target of a final link, with followLink), or -1 with the reason
// in QLIBCErrGet() and errno. For changing an item exactly where it was checked.
int TarnOpenBeneathShare(const char* path, bool followLink, int flags);
