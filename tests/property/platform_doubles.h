// Fault-injecting doubles of platform calls, for the cases a test machine
// cannot stage: a remote or image mount, an ACL call failing with a chosen
// platform error, a name lookup failing. Each double forwards to the real
// platform call until a test arms it.
//
// This file DEFINES the doubles: include it in exactly one source file of a
// test program. Because the program itself defines these functions, ELF
// interposition makes them win over libtarnplatform.so for the property code
// linked into it; the real function is found again with dlsym(RTLD_NEXT).
// Doubles never ship: nothing outside tests/ includes this.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tarn/acl.h"
#include "tarn/error.h"
#include "tarn/fs.h"
#include "tarn/real_names.h"

namespace doubles {

// A failure to inject: the call returns result after raising error.
struct Failure {
  int result;
  int error;
};

struct Arming {
  std::optional<int> aclSupport;        // TARNACLIsSupport's answer
  std::optional<int> remote;            // TARNFSIsRemoteFS's answer for every type
  std::optional<int> image;             // TARNFSIsImageFS's answer for every type
  std::optional<int> mountType;         // TARNFSIsInMountTable's answer
  std::optional<int> fsType;            // TARNGetFSType's answer
  std::optional<TarnACLOwnerId> owner;  // TARNACLOwnerIdGet fills this and succeeds
  std::optional<Failure> ownerFailure;
  std::optional<Failure> aceFailure;  // TARNACLAceFromStr
  std::optional<Failure> permCheck;   // TARNACLPermCheck: result and the error left behind
  bool userRealNameFails = false;     // QLIBUserRealNameGet
};

inline Arming armed;
// What the code under test asked.
inline int aclSupportCalls = 0;
inline std::string lastMountTablePath;

inline void Reset() {
  armed = Arming();
  aclSupportCalls = 0;
  lastMountTablePath.clear();
}

// The real platform function behind a double (C++ names are mangled).
template <typename Function>
Function Real(const char* mangled) {
  void* symbol = dlsym(RTLD_NEXT, mangled);
  if (symbol == nullptr) {
    fprintf(stderr, "platform double: no real %s\n", mangled);
    abort();
  }
  return reinterpret_cast<Function>(symbol);
}

inline int Fail(const Failure& failure) {
  QLIBC_ERR_SET(failure.error);
  return failure.result;
}

}  // namespace doubles

int TARNACLIsSupport(const char* path, int fd, int follow) {
  ++doubles::aclSupportCalls;
  if (doubles::armed.aclSupport) return *doubles::armed.aclSupport;
  return doubles::Real<int (*)(const char*, int, int)>("_Z16TARNACLIsSupportPKcii")(path, fd, follow);
}

int TARNFSIsRemoteFS(int type) {
  if (doubles::armed.remote) return *doubles::armed.remote;
  return doubles::Real<int (*)(int)>("_Z16TARNFSIsRemoteFSi")(type);
}

int TARNFSIsImageFS(int type) {
  if (doubles::armed.image) return *doubles::armed.image;
  return doubles::Real<int (*)(int)>("_Z15TARNFSIsImageFSi")(type);
}

int TARNFSIsInMountTable(const char* path) {
  doubles::lastMountTablePath = path != nullptr ? path : "";
  if (doubles::armed.mountType) return *doubles::armed.mountType;
  return doubles::Real<int (*)(const char*)>("_Z20TARNFSIsInMountTablePKc")(path);
}

int TARNGetFSType(const char* path, int flags) {
  if (doubles::armed.fsType) return *doubles::armed.fsType;
  return doubles::Real<int (*)(const char*, int)>("_Z13TARNGetFSTypePKci")(path, flags);
}

int TARNACLOwnerIdGet(const char* path, TarnACLOwnerId* owner) {
  if (doubles::armed.ownerFailure) return doubles::Fail(*doubles::armed.ownerFailure);
  if (doubles::armed.owner) {
    *owner = *doubles::armed.owner;
    return 0;
  }
  return doubles::Real<int (*)(const char*, TarnACLOwnerId*)>("_Z17TARNACLOwnerIdGetPKcP14TarnACLOwnerId")(path, owner);
}

int TARNACLAceFromStr(int format, const char* text, TarnACLEntry* entry) {
  if (doubles::armed.aceFailure) return doubles::Fail(*doubles::armed.aceFailure);
  return doubles::Real<int (*)(int, const char*, TarnACLEntry*)>("_Z17TARNACLAceFromStriPKcP12TarnACLEntry")(
      format, text, entry);
}

int TARNACLPermCheck(const char* path, uint32_t permission) {
  if (doubles::armed.permCheck) return doubles::Fail(*doubles::armed.permCheck);
  return doubles::Real<int (*)(const char*, uint32_t)>("_Z16TARNACLPermCheckPKcj")(path, permission);
}

int QLIBUserRealNameGet(const char* account, char* name, size_t size) {
  if (doubles::armed.userRealNameFails) {
    // A failing lookup may leave rubbish behind; the caller must not show it.
    if (size > 0) snprintf(name, size, "half-written");
    QLIBC_ERR_SET(TARN_ERR_NOT_FOUND);
    return -1;
  }
  return doubles::Real<int (*)(const char*, char*, size_t)>("_Z19QLIBUserRealNameGetPKcPcm")(account, name, size);
}
