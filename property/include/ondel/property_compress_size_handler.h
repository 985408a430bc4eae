#pragma once

#include "ondel/property_base.h"

namespace Ondel {

// "TARN.Ondel.Property.CompressSize" "get": what one file takes on disk, as
// the login user may see it.
class OndelPropertyCompressSizeHandler : public OndelPropertyBase {
 public:
  using OndelPropertyBase::OndelPropertyBase;
  ~OndelPropertyCompressSizeHandler() override = default;
  void Process() override;
};

}  // namespace Ondel
