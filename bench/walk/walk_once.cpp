// One recursive change of owner, group and mode by the change engine with
// one worker, in a process of its own: walk_bench runs it from this build
// and from an older build of the engine in the same run, so that the two
// engines meet the same trees, cache and load. Prints the seconds taken.
// Written against the engine's oldest interface (no worker count), so it
// builds against both.
//
//   walk_once FOLDER UID MODE(octal)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ondel/change_engine.h"
#include "tarn/owned_fd.h"

namespace {

struct QuietHooks : Ondel::ChangeHooks {
  long errors = 0;
  bool StopRequested() const override { return false; }
  void SetError(int) override { ++errors; }
  void SetErrorNo(Json::Value&, const char*, int) override { ++errors; }
  void WriteProgress(const char*) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: walk_once FOLDER UID MODE\n");
    return 2;
  }
  QuietHooks hooks;
  Ondel::ChangeEngine engine(hooks, true);
  Ondel::PropertyValue record;
  record.ownerSet = record.groupSet = record.modeSet = true;
  record.ownerRecursive = record.modeRecursive = true;
  record.newUid = static_cast<uid_t>(atol(argv[2]));
  record.newGid = record.newUid;
  record.newMode = static_cast<int32_t>(strtol(argv[3], nullptr, 8));
  const OwnedFd item(open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!item.valid() || fstat(item.get(), &st) != 0) return 1;
  record.path = argv[1];
  record.fd = item.get();
  Ondel::TakeCurrentStatus(&record, st);
  Json::Value work;
  const auto start = std::chrono::steady_clock::now();
  engine.ChangeProperty(record, work, false);
  engine.DirPropertyRecursiveChange(record, work, 0);
  printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return hooks.errors == 0 ? 0 : 1;
}
