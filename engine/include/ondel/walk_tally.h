// What a change (or its preview) did with each entry it met, counted in one
// place: the engine reports every entry here exactly once, and the progress
// and the final "data" are read from here alone. Parallel workers would
// share one tally, so nothing else keeps a count of its own.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "ondel/module_errors.h"

namespace Ondel {

enum class SkipReason { kLink, kMount, kHidden, kNotOwned, kHardLinked };

class WalkTally {
 public:
  // Failed entries kept with their paths; the rest are only counted.
  static constexpr unsigned int kFailedItemsKept = 1000;
  // Progress counts are written after every this many entries.
  static constexpr unsigned int kReportEvery = 500;

  // The item itself (a path of "files") or an entry below it. An item is
  // remembered, so that a failure of its own walk later can move it to the
  // failed entries instead of counting it twice.
  void Changed(bool folder, bool item = false);
  void Unchanged(bool item = false);
  void Skipped(SkipReason why, bool item = false);
  // Skipped for its other hard links, and kept with its path (the first
  // kFailedItemsKept) in "skippedItems".
  void LeftForHardLinks(const char* path, bool item = false);
  void Failed(const char* path, int code, bool item = false);
  // A folder of another owner that a non-administrator cannot open or
  // read: skipped as the other owners' entries are (a retry as the same
  // user cannot change it), and kept with its path, the code of its error
  // item and its owner's name in "skippedItems". An item already counted as
  // another owner's stays counted once.
  void LeftForItsOwner(const char* path, int code, const std::string& owner, bool item = false);
  // The item counted last failed after all (its walk could not open or
  // read it, or its own change after the walk failed). An item that was
  // changed stays counted as changed, and the failure is counted and kept
  // beside it (but not in Done(): it is no further entry).
  void ItemFailedLater(const char* path, int code);

  void SetTotal(uint64_t total) {
    total_ = total;
    totalKnown_ = true;
  }
  uint64_t Done() const { return changedFiles_ + changedFolders_ + unchanged_ + SkippedCount() + failed_; }
  // True once per kReportEvery entries (or as many as set): time to write
  // the counts.
  bool ReportDue();
  void SetReportEvery(uint64_t entries) { reportEvery_ = entries; }

  // "done" and, once known, "total" into a running task's "data".
  void AddProgress(Json::Value& data) const;
  // "summary", "failedItems" and "failedCount" of the final "data" of "set";
  // once an entry was left for its hard links, "skippedItems" and the
  // summary's "hardLinks" too; "skippedItems" also once a folder was left
  // for its owner.
  void AddSummary(Json::Value& work) const;
  // The "preview" object of a preview's final "data".
  Json::Value Preview() const;

 private:
  enum class Bucket { kNone, kChangedFile, kChangedFolder, kUnchanged, kSkipped, kFailed };
  uint64_t SkippedCount() const { return links_ + mounts_ + hidden_ + notOwned_ + hardLinked_; }
  uint64_t& SkipCounter(SkipReason why);
  void Remember(Bucket bucket, SkipReason why, bool item);
  void KeepFailed(const char* path, int code);
  void ListFailure(const char* path, int code);
  void ListSkipped(const char* path, int code, const char* reason, const std::string* owner);
  bool SkipsListed() const { return hardLinked_ > 0 || leftForOwner_ > 0; }

  uint64_t changedFiles_ = 0;
  uint64_t changedFolders_ = 0;
  uint64_t unchanged_ = 0;
  uint64_t links_ = 0;
  uint64_t mounts_ = 0;
  uint64_t hidden_ = 0;
  uint64_t notOwned_ = 0;
  uint64_t hardLinked_ = 0;
  uint64_t leftForOwner_ = 0;  // of notOwned_: folders of other owners not read
  uint64_t failed_ = 0;
  uint64_t failedAfterChange_ = 0;  // changed items whose walk failed later
  uint64_t total_ = 0;
  bool totalKnown_ = false;
  uint64_t lastReported_ = 0;
  uint64_t reportEvery_ = kReportEvery;
  Bucket itemBucket_ = Bucket::kNone;
  SkipReason itemSkip_ = SkipReason::kLink;
  Json::Value failedItems_{Json::arrayValue};
  Json::Value skippedItems_{Json::arrayValue};
};

}  // namespace Ondel
