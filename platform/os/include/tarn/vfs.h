// The virtual file-system layer: shares backed by a remote mount
// ([vshare NAME] in tarn.conf), whose item names travel percent-encoded.
#pragma once

#include <sys/types.h>

#include <string>

// Nonzero when folder (request form) lies in a virtual share.
int DornLibIsVFSSharePath(const char* folder);

namespace TARNVFS {
// Sets the layer up for the process, acting for uid. 0 on success.
int InitGlobal(uid_t uid, bool reload);
bool IsReady();

namespace Utils {
// The base address of the virtual share holding folder. 0 on success.
int GetBaseURI(const char* folder, std::string& base, bool withShare);
}  // namespace Utils
}  // namespace TARNVFS

// Converts tail ("/" and one percent-encoded name) into the name under the
// folder's real path ("/" and the decoded name). Refuses, with -1 and an
// empty out, a name that decodes to something with "/" or NUL, to "." or
// to "..", and malformed escapes.
int DornLibVFSConvBack(std::string& out, const char* tail, const char* base, uid_t uid);
