/*
 * Counts the outcome of each entry a walk reports and builds the progress, summary and preview
 * replies from those counts. The outcome of an item is also remembered in itemBucket_ and
 * itemSkip_, so that a failure reported later can move it out of the count it was put in. The
 * lists of failed and skipped entries are capped, while the counters go on.
 */
#include "ondel/walk_tally.h"

#include "tarn/strings.h"

namespace Ondel {

namespace {
// The count goes through a signed 64-bit number, so it is exact up to 2^63 - 1.
Json::Value Number(uint64_t n) { return Json::Value(static_cast<Json::Int64>(n)); }
}  // namespace

// Entries that are not items leave the remembered outcome alone; otherwise an entry deeper in the
// walk would overwrite what ItemFailedLater has to take back.
void WalkTally::Remember(Bucket bucket, SkipReason why, bool item) {
  if (!item) return;
  itemBucket_ = bucket;
  itemSkip_ = why;
}

// Returns a reference so that Skipped can add to a counter and ItemFailedLater can take from the
// same one.
uint64_t& WalkTally::SkipCounter(SkipReason why) {
  switch (why) {
    case SkipReason::kLink:
      return links_;
    case SkipReason::kMount:
      return mounts_;
    case SkipReason::kHidden:
      return hidden_;
    case SkipReason::kHardLinked:
      return hardLinked_;
    case SkipReason::kNotOwned:
      break;
  }
  return notOwned_;
}

void WalkTally::Changed(bool folder, bool item) {
  ++(folder ? changedFolders_ : changedFiles_);
  // The skip reason is only a filler here: it is read back only when the bucket is kSkipped.
  Remember(folder ? Bucket::kChangedFolder : Bucket::kChangedFile, SkipReason::kLink, item);
}

void WalkTally::Unchanged(bool item) {
  ++unchanged_;
  Remember(Bucket::kUnchanged, SkipReason::kLink, item);
}

void WalkTally::Skipped(SkipReason why, bool item) {
  ++SkipCounter(why);
  Remember(Bucket::kSkipped, why, item);
}

void WalkTally::LeftForHardLinks(const char* path, bool item) {
  Skipped(SkipReason::kHardLinked, item);
  ListSkipped(path, kErrorHardLinked, "hardlinks", nullptr);  // as an undo names why it left an entry
}

void WalkTally::LeftForItsOwner(const char* path, int code, const std::string& owner, bool item) {
  // An item of another owner was counted so before its walk.
  if (!item || itemBucket_ != Bucket::kSkipped || itemSkip_ != SkipReason::kNotOwned) {
    Skipped(SkipReason::kNotOwned, item);
  }
  ++leftForOwner_;
  ListSkipped(path, code, "owner", &owner);
}

void WalkTally::ListSkipped(const char* path, int code, const char* reason, const std::string* owner) {
  // Past the cap the entry is dropped from the list only; its counter was raised by the caller.
  // The skipped list has the same limit as the failed one, but each fills on its own.
  if (skippedItems_.size() >= kFailedItemsKept) return;
  Json::Value entry(Json::objectValue);
  entry["path"] = TarnEscapeForDisplay(path != nullptr ? path : "");
  entry["code"] = code;
  entry["reason"] = reason;
  if (owner != nullptr) entry["owner"] = TarnEscapeForDisplay(*owner);
  skippedItems_.append(entry);
}

void WalkTally::KeepFailed(const char* path, int code) {
  ++failed_;
  ListFailure(path, code);
}

void WalkTally::ListFailure(const char* path, int code) {
  if (failedItems_.size() >= kFailedItemsKept) return;
  Json::Value entry(Json::objectValue);
  // Names are bytes; the reply that carries this is JSON (as "applyPath").
  entry["path"] = TarnEscapeForDisplay(path != nullptr ? path : "");
  entry["code"] = code;
  failedItems_.append(entry);
}

void WalkTally::Failed(const char* path, int code, bool item) {
  KeepFailed(path, code);
  Remember(Bucket::kFailed, SkipReason::kLink, item);
}

// Moves an item's earlier outcome to a failure. An item counted as unchanged, with unchanged_ 5
// and failed_ 0, leaves them at 4 and 1. Setting the bucket to kFailed makes a second call for the
// same item do nothing.
void WalkTally::ItemFailedLater(const char* path, int code) {
  switch (itemBucket_) {
    case Bucket::kFailed:
      return;  // counted once, with its first failure
    case Bucket::kChangedFile:
    case Bucket::kChangedFolder:
      // Its own change was made (an undo puts it back): it stays changed,
      // and the failure after it (its walk could not open the folder the
      // change made unreadable) is told beside it.
      ListFailure(path, code);
      // Kept apart from failed_ because the item also stays in its changed count; the replies add
      // the two for the number of failures.
      ++failedAfterChange_;
      itemBucket_ = Bucket::kFailed;
      return;
    case Bucket::kNone:
      break;
    case Bucket::kUnchanged:
      --unchanged_;
      break;
    case Bucket::kSkipped:
      // itemSkip_ still holds the reason the item was skipped for, so the counter that was raised
      // is the one lowered.
      --SkipCounter(itemSkip_);
      break;
  }
  KeepFailed(path, code);
  itemBucket_ = Bucket::kFailed;
}

bool WalkTally::ReportDue() {
  const uint64_t done = Done();
  // With a last report at 100 and a step of 50, 149 is not due and 150 is. The next step counts
  // from the number actually reached: after a report at 170 it is due at 220.
  if (done < lastReported_ + reportEvery_) return false;
  lastReported_ = done;
  return true;
}

void WalkTally::AddProgress(Json::Value& data) const {
  data["done"] = Number(Done());
  // Left out while the total is unknown, so a reader must not expect it in every progress reply.
  if (totalKnown_) data["total"] = Number(total_);
}

void WalkTally::AddSummary(Json::Value& work) const {
  Json::Value summary(Json::objectValue);
  summary["changed"] = Number(changedFiles_ + changedFolders_);
  summary["unchanged"] = Number(unchanged_);
  summary["skipped"] = Number(SkippedCount());
  // An item that failed after its change is in "changed" and here as well, so the summary's
  // numbers can add up to more than the entries seen.
  summary["failed"] = Number(failed_ + failedAfterChange_);
  // Only once there is one, so that every other reply stays as it was.
  if (hardLinked_ > 0) summary["hardLinks"] = Number(hardLinked_);
  work["summary"] = summary;
  work["failedItems"] = failedItems_;
  work["failedCount"] = Number(failed_ + failedAfterChange_);
  if (SkipsListed()) work["skippedItems"] = skippedItems_;
}

// Gives the skip reasons one by one, where AddSummary gives a single skipped count.
Json::Value WalkTally::Preview() const {
  Json::Value preview(Json::objectValue);
  preview["files"] = Number(changedFiles_);
  preview["folders"] = Number(changedFolders_);
  preview["unchanged"] = Number(unchanged_);
  preview["links"] = Number(links_);
  preview["mounts"] = Number(mounts_);
  preview["hidden"] = Number(hidden_);
  preview["notOwned"] = Number(notOwned_);
  preview["failed"] = Number(failed_ + failedAfterChange_);
  preview["failedItems"] = failedItems_;
  if (hardLinked_ > 0) preview["hardLinks"] = Number(hardLinked_);
  if (SkipsListed()) preview["skippedItems"] = skippedItems_;
  return preview;
}

}  // namespace Ondel
