/*
 * Opens libpam at run time and fills a table of function pointers, which callers get only if every
 * one of them was found. The outcome of the first load, good or bad, serves the whole process.
 */
#include "pam_library.h"

#include <dlfcn.h>

namespace {

// Notes the first name that is missing.
template <typename Function>
void Bind(void* handle, const char* name, Function* out, std::string* missing) {
  *out = reinterpret_cast<Function>(dlsym(handle, name));
  if (*out == nullptr && missing->empty()) *missing = name;
}

struct Loaded {
  TarnPamLibrary library{};
  std::string failure;  // empty once loaded
};

Loaded LoadOnce() {
  Loaded loaded;
  // RTLD_LOCAL is enough: the PAM modules it opens link libpam themselves.
  void* handle = dlopen(TARN_PAM_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, which a std::string cannot be assigned from.
    const char* why = dlerror();
    loaded.failure = why != nullptr ? why : "cannot load " TARN_PAM_SONAME;
    return loaded;
  }
  TarnPamLibrary& l = loaded.library;
  std::string missing;
  Bind(handle, "pam_start", &l.start, &missing);
  Bind(handle, "pam_start_confdir", &l.startConfdir, &missing);
  Bind(handle, "pam_set_item", &l.setItem, &missing);
  Bind(handle, "pam_authenticate", &l.authenticate, &missing);
  Bind(handle, "pam_acct_mgmt", &l.acctMgmt, &missing);
  Bind(handle, "pam_strerror", &l.strerror, &missing);
  Bind(handle, "pam_end", &l.end, &missing);
  if (!missing.empty()) {
    loaded.failure = TARN_PAM_SONAME " has no " + missing;
    // The pointers already bound dangle after this; the failure text keeps TarnPamLibraryLoad from
    // handing them out.
    dlclose(handle);
  }
  return loaded;
}

}  // namespace

const TarnPamLibrary* TarnPamLibraryLoad(std::string* reason) {
  // Initialised once, even with several threads calling. A failed load is kept too, so later calls
  // repeat its reason without trying again.
  static const Loaded loaded = LoadOnce();
  if (!loaded.failure.empty()) {
    *reason = loaded.failure;
    return nullptr;
  }
  return &loaded.library;
}
