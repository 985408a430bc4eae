#pragma once

#include "ondel/property_base.h"

namespace Ondel {

// "TARN.Ondel.Property.Mtime" "get": the modification time of one path, as
// the login user sees it.
class OndelPropertyMtimeHandler : public OndelPropertyBase {
 public:
  using OndelPropertyBase::OndelPropertyBase;
  ~OndelPropertyMtimeHandler() override = default;
  void Process() override;
};

}  // namespace Ondel
