#include <dlfcn.h>

#include "tarn/log.h"
#include "tls.h"

namespace {

// libtarntls.so is installed beside libtarnplatform.so, in the build tree
// and installed alike. Named by its full path: a search by name would depend
// on which object calls dlopen (a sanitizer's interceptor, for one).
std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&TarnLog), &info) == 0 || info.dli_fname == nullptr) return "libtarntls.so";
  const std::string platform = info.dli_fname;
  const size_t slash = platform.rfind('/');
  return slash == std::string::npos ? "libtarntls.so" : platform.substr(0, slash + 1) + "libtarntls.so";
}

}  // namespace

const TarnTlsLibrary* TarnTlsLoad(std::string* reason) {
  static const TarnTlsLibrary* table = nullptr;
  if (table != nullptr) return table;
  void* handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *reason = std::string("cannot load the TLS library: ") + dlerror();
    return nullptr;
  }
  auto* get = reinterpret_cast<const TarnTlsLibrary* (*)()>(dlsym(handle, "TarnTlsLibraryTable"));
  table = get != nullptr ? get() : nullptr;
  if (table == nullptr) *reason = "libtarntls.so has no TarnTlsLibraryTable";
  return table;
}
