// An item as the folder checks and the driver hand it to the change engine:
// opened beneath its share (a final link followed inside it) and its record
// filled from the handle's status. The handle and the path stay alive with
// this object, as long as the record is used.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ondel/property_value.h"
#include "tarn/owned_fd.h"
#include "tarn/path.h"

namespace tarntest {

class CheckedItem {
 public:
  // The request's record for the item at path.
  Ondel::PropertyValue Record(const std::string& path, const Ondel::PropertyValue& request) {
    path_ = path;
    fd_.reset(TarnOpenBeneathShare(path.c_str(), true, TARN_CHECK_NO_HIDDEN));
    EXPECT_TRUE(fd_.valid()) << path;
    Ondel::PropertyValue record = request;
    struct stat st {};
    fstat(fd_.get(), &st);
    record.path = path_.c_str();
    record.fd = fd_.get();
    Ondel::TakeCurrentStatus(&record, st);
    return record;
  }

 private:
  std::string path_;
  TarnOwnedFd fd_;
};

}  // namespace tarntest
