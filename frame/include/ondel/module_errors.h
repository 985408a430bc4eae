// Every error number the modules answer (docs/api.md describes each where
// its method is), with its meaning: one table beside the host's own
// (host/request/host_errors.h), so that the documentation and the page's
// sentences can be checked against both.
#pragma once

#include <cstddef>

namespace Ondel {

struct ModuleErrorRow {
  int code;
  const char* meaning;
};

// Every module error, once, in increasing order.
extern const ModuleErrorRow kModuleErrorTable[];
extern const size_t kModuleErrorCount;

// The row of a module error; nullptr for any other number.
const ModuleErrorRow* FindModuleError(int code);

}  // namespace Ondel
