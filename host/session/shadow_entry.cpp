#include "shadow_entry.h"

#include <shadow.h>

#include <cerrno>
#include <vector>

bool TarnShadowPasswordField(const std::string& name, std::string* field) {
  std::vector<char> buffer(1024);
  while (true) {
    spwd entry{};
    spwd* result = nullptr;
    const int rc = getspnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return false;
    *field = entry.sp_pwdp != nullptr ? entry.sp_pwdp : "";
    return true;
  }
}
