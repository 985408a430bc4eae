// What walk_bench and walk_once share: hooks that only count errors, and
// one timed change of owner, group and mode of a whole tree. Written
// against the engine's oldest interface, so that walk_once builds against
// an older engine too: one without ChangeReport appends its error items to
// a JSON object instead.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "ondel/change_engine.h"
#include "tarn/owned_fd.h"

namespace walkbench {

#if __has_include("ondel/change_report.h")
using Failures = Ondel::ChangeReport;
#else
using Failures = Json::Value;
#endif

struct QuietHooks : Ondel::ChangeHooks {
  long errors = 0;
  bool StopRequested() const override { return false; }
  void SetError(int) override { ++errors; }
#if __has_include("ondel/change_report.h")
  int ErrorCode(const char*, int) override { return static_cast<int>(++errors); }
#else
  void SetErrorNo(Json::Value&, const char*, int) override { ++errors; }
#endif
  void WriteProgress(const char*) override {}
};

// Owner and group uid and mode of root and everything below it, from the
// item's handle as the checks leave it; the seconds taken, or -1 when root
// cannot be opened.
inline double TimedTreeChange(Ondel::ChangeEngine& engine, const char* root, uid_t uid, mode_t mode) {
  Ondel::PropertyValue record;
  record.ownerSet = record.groupSet = record.modeSet = true;
  record.ownerRecursive = record.modeRecursive = true;
  record.newUid = uid;
  record.newGid = uid;
  record.newMode = static_cast<int32_t>(mode);
  const TarnOwnedFd item(open(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!item.valid() || fstat(item.get(), &st) != 0) return -1;
  record.path = root;
  record.fd = item.get();
  Ondel::TakeCurrentStatus(&record, st);
  Failures work;
  const auto start = std::chrono::steady_clock::now();
  engine.ChangeProperty(record, work, false);
  engine.DirPropertyRecursiveChange(record, work, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace walkbench
