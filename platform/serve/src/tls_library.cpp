/*
 * Loads the TLS library on first use and hands out its table, which later calls get from the
 * static pointer.
 */
#include <dlfcn.h>

#include "tarn/tls.h"

const TarnTlsLibrary* TarnTlsLoad(std::string* reason) {
  static const TarnTlsLibrary* table = nullptr;
  if (table != nullptr) return table;
  // Found through the executable's run path, as libtarnplatform.so is.
  void* handle = dlopen("libtarntls.so", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *reason = std::string("cannot load the TLS library: ") + dlerror();
    return nullptr;
  }
  auto* get = reinterpret_cast<const TarnTlsLibrary* (*)()>(dlsym(handle, "TarnTlsLibraryTable"));
  // A null table is not remembered as a result: the next call tries the load again.
  table = get != nullptr ? get() : nullptr;
  if (table == nullptr) *reason = "libtarntls.so has no TarnTlsLibraryTable";
  return table;
}
