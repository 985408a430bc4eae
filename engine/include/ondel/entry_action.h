// What a walk does to each entry when it is not the owner and mode change
// of "set": another module's change of one entry (its ACLs), applied by the
// same engine, so that it gets the same walk (workers, the item's mount
// only, links never followed, the hard-link rule, the owners' entries left
// to them) and the same counts and report.
#pragma once

#include "ondel/property_value.h"

namespace Ondel {

class EntryAction {
 public:
  enum class Outcome { kChanged, kUnchanged, kFailed };
  virtual ~EntryAction() = default;

  // The entry of record, reached as the engine reaches it: the object open
  // at fd (name null), or name beneath the folder open at fd, which must be
  // the object whose status record holds. With write
  // false only the decision is made. kFailed with the errno in *err. Called
  // by several workers at once: whatever it keeps of its own needs a lock.
  virtual Outcome Apply(int fd, const char* name, const PropertyValue& record, bool write, int* err) = 0;
};

}  // namespace Ondel
