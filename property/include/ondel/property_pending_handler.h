#pragma once

#include "ondel/property_base.h"

namespace Ondel {

// Serves the methods whose handlers this build does not have yet, with a
// plain error instead of a silent success.
class OndelPropertyPendingHandler : public OndelPropertyBase {
 public:
  using OndelPropertyBase::OndelPropertyBase;
  ~OndelPropertyPendingHandler() override = default;
  void Process() override;
};

}  // namespace Ondel
