// Fault-injecting doubles of platform calls, for the cases a test machine
// cannot stage: a remote or image mount, an ACL call failing with a chosen
// platform error, a name lookup failing. Each double forwards to the real
// platform call until a test arms it.
//
// This file DEFINES the doubles: include it in exactly one source file of a
// test program. Because the program itself defines these functions, ELF
// interposition makes them win over libtarnplatform.so for the property code
// linked into it; the real function is found again with dlsym(RTLD_NEXT).
// The platform declares each of them with C linkage and the doubles are
// defined with it too, so a double whose signature drifts from the header's
// fails to compile (two C functions of one name) instead of becoming an
// overload that nothing calls. Doubles never ship: nothing outside tests/
// includes this.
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

// The real platform function behind a double, of the header's own type.
template <typename Function>
Function Real(Function, const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    fprintf(stderr, "platform double: no real %s\n", name);
    abort();
  }
  return reinterpret_cast<Function>(symbol);
}
// The argument is a function's name, for its address and its spelling.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define TARN_REAL(function) doubles::Real(&function, #function)

inline int Fail(const Failure& failure) {
  TARN_ERROR_SET(failure.error);
  return failure.result;
}

}  // namespace doubles

extern "C" {

int TARNACLIsSupport(const char* path, int fd, int follow) {
  ++doubles::aclSupportCalls;
  if (doubles::armed.aclSupport) return *doubles::armed.aclSupport;
  return TARN_REAL(TARNACLIsSupport)(path, fd, follow);
}

int TARNFSIsRemoteFS(int type) {
  if (doubles::armed.remote) return *doubles::armed.remote;
  return TARN_REAL(TARNFSIsRemoteFS)(type);
}

int TARNFSIsImageFS(int type) {
  if (doubles::armed.image) return *doubles::armed.image;
  return TARN_REAL(TARNFSIsImageFS)(type);
}

int TARNFSIsInMountTable(const char* path) {
  doubles::lastMountTablePath = path != nullptr ? path : "";
  if (doubles::armed.mountType) return *doubles::armed.mountType;
  return TARN_REAL(TARNFSIsInMountTable)(path);
}

int TARNGetFSType(const char* path, int flags) {
  if (doubles::armed.fsType) return *doubles::armed.fsType;
  return TARN_REAL(TARNGetFSType)(path, flags);
}

int TARNACLOwnerIdGet(const char* path, TarnACLOwnerId* owner) {
  if (doubles::armed.ownerFailure) return doubles::Fail(*doubles::armed.ownerFailure);
  if (doubles::armed.owner) {
    *owner = *doubles::armed.owner;
    return 0;
  }
  return TARN_REAL(TARNACLOwnerIdGet)(path, owner);
}

int TARNACLAceFromStr(int format, const char* text, TarnACLEntry* entry) {
  if (doubles::armed.aceFailure) return doubles::Fail(*doubles::armed.aceFailure);
  return TARN_REAL(TARNACLAceFromStr)(format, text, entry);
}

int TARNACLPermCheck(const char* path, uint32_t permission) {
  if (doubles::armed.permCheck) return doubles::Fail(*doubles::armed.permCheck);
  return TARN_REAL(TARNACLPermCheck)(path, permission);
}

int QLIBUserRealNameGet(const char* account, char* name, size_t size) {
  if (doubles::armed.userRealNameFails) {
    // A failing lookup may leave rubbish behind; the caller must not show it.
    if (size > 0) snprintf(name, size, "half-written");
    TARN_ERROR_SET(TARN_ERR_NOT_FOUND);
    return -1;
  }
  return TARN_REAL(QLIBUserRealNameGet)(account, name, size);
}

}  // extern "C"
