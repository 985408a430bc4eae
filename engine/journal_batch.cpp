/*
 * Gathers entries and their journal rows in memory and writes the rows in one call. Queue fills
 * both lists, Commit stores the rows, and Correct then notes values for a stored row, which go out
 * with the next Commit or with Finish. A failure sets failed_, after which Commit and Finish
 * refuse.
 */
#include "ondel/journal_batch.h"

#include <utility>

namespace Ondel {

JournalBatch::JournalBatch(uid_t uid, std::string task) : uid_(uid), journal_(uid), task_(std::move(task)) {
  queued_.reserve(kCapacity);
  rows_.reserve(kCapacity);
}

// Opens a journal of its own for the same task but takes over the place number, so the root is not
// added again. Null when that journal is not ready.
std::unique_ptr<JournalBatch> JournalBatch::Sibling() const {
  std::unique_ptr<JournalBatch> sibling(new JournalBatch(uid_, task_));
  if (!sibling->journal_.Ready(task_)) return nullptr;
  sibling->place_ = place_;
  sibling->root_ = root_;
  sibling->standAlone_ = standAlone_;
  return sibling;
}

bool JournalBatch::SetPlace(const std::string& share, const std::string& root) {
  if (place_ >= 0 && root == root_) return true;
  const int place = journal_.AddPlace(task_, {share, root});
  if (place < 0) {
    failed_ = true;
    return false;
  }
  place_ = place;
  root_ = root;
  return true;
}

void JournalBatch::Queue(const PropertyValue& record, ChangeReport& report, bool descendant, bool itemAgain,
                         uint32_t newUid, uint32_t newGid, uint32_t newMode, bool exact, TarnOwnedFd* handle) {
  Queued entry;
  entry.record = record;
  entry.path = record.path != nullptr ? record.path : "";
  if (record.fd < 0 && record.name != nullptr) entry.name = record.name;
  entry.report = &report;
  entry.descendant = descendant;
  entry.itemAgain = itemAgain;
  entry.exact = exact;
  if (handle != nullptr) entry.handle = std::move(*handle);
  // Taken before the row is pushed, so it is that row's index in rows_, which Correct needs later.
  entry.row = rows_.size();
  queued_.push_back(std::move(entry));

  TarnJournalEntry row;
  row.device = record.device;
  row.inode = record.inode;
  row.place = place_ < 0 ? 0 : place_;
  // Below the share's root; a path outside it (no place known) is kept
  // whole, and an undo leaves it alone.
  const std::string& path = queued_.back().path;
  // The character after the root must be a slash: with root "/v/data", "/v/data/x" is stored as
  // "/x", but "/v/data2/x" stays whole.
  const bool below = !root_.empty() && path.compare(0, root_.size(), root_) == 0 &&
                     (path.size() == root_.size() || path[root_.size()] == '/');
  row.path = below ? path.substr(root_.size()) : path;
  row.uid = record.currentUid;
  row.gid = record.currentGid;
  row.mode = record.currentMode;
  row.newUid = newUid;
  row.newGid = newGid;
  row.newMode = newMode;
  rows_.push_back(std::move(row));
}

bool JournalBatch::Commit() {
  // The strings moved with their entries: point the records at them again.
  for (Queued& entry : queued_) {
    entry.record.path = entry.path.c_str();
    if (!entry.name.empty()) entry.record.name = entry.name.c_str();
  }
  if (failed_ || !journal_.AddEntries(task_, rows_, corrections_, &firstN_)) {
    failed_ = true;
    rows_.clear();
    return false;
  }
  rows_.clear();
  corrections_.clear();
  return true;
}

void JournalBatch::Correct(const Queued& entry, uint32_t uid, uint32_t gid, uint32_t mode) {
  // With firstN_ 41 from the last Commit, the entry with row 2 is number 43. A later Commit moves
  // firstN_, so correct a batch before the next one is committed.
  corrections_.push_back({firstN_ + static_cast<int64_t>(entry.row), uid, gid, mode});
}

bool JournalBatch::Finish() {
  if (failed_) return false;
  if (!corrections_.empty() && !journal_.AddEntries(task_, {}, corrections_, nullptr)) {
    failed_ = true;
    return false;
  }
  corrections_.clear();
  return true;
}

// The change is not marked as ended if the last corrections could not be written.
bool JournalBatch::End() { return Finish() && journal_.EndChange(task_); }

}  // namespace Ondel
