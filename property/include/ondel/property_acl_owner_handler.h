#pragma once

#include <string>

#include "ondel/property_base.h"

namespace Ondel {

// The owner as the reply names it: "user" or "group", the display name, and
// the two joined as "type:name".
struct OWNER {
  OWNER(std::string ownerType, std::string ownerName)
      : type(std::move(ownerType)), name(std::move(ownerName)), value(type + ":" + name) {}
  std::string type;
  std::string name;
  std::string value;
};

// "TARN.Ondel.Property.ACLOwner" "get": the owner that a path's ACL records,
// under its display name, and whether the login user may take ownership.
class OndelPropertyACLOwnerHandler : public OndelPropertyBase {
 public:
  using OndelPropertyBase::OndelPropertyBase;
  ~OndelPropertyACLOwnerHandler() override = default;
  void Process() override;
};

}  // namespace Ondel
