// The recursive change of owner, group and mode against `chown -R` followed
// by `chmod -R` on identical trees, in the same run; the cost per file at
// depth 60 against depth 3; a second run on a tree that already has the
// change; and the walk's peak memory on a large tree. Needs root.
//
//   walk_bench [--files N] [--dir FOLDER] [--memory-files N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ondel/change_engine.h"
#include "tarn/conf.h"
#include "tarn/owned_fd.h"

namespace {

struct Hooks : Ondel::ChangeHooks {
  long errors = 0;
  bool StopRequested() const override { return false; }
  void SetError(int) override { ++errors; }
  void SetErrorNo(Json::Value&, const char*, int) override { ++errors; }
  void WriteProgress(const char*) override {}
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int Run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// depth folders in a chain, then folders of 1,000 empty files each.
long MakeTree(const std::string& root, int depth, long files) {
  mkdir(root.c_str(), 0755);
  std::string base = root;
  for (int level = 0; level < depth; ++level) {
    base += "/level" + std::to_string(level);
    mkdir(base.c_str(), 0755);
  }
  long made = 0;
  for (int folder = 0; made < files; ++folder) {
    const std::string dir = base + "/f" + std::to_string(folder);
    mkdir(dir.c_str(), 0755);
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 1000 && made < files; ++i, ++made) {
      close(openat(dfd, ("e" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    close(dfd);
  }
  return made;
}

double OurWalk(const std::string& root, uid_t uid, mode_t mode) {
  Hooks hooks;
  Ondel::ChangeEngine engine(hooks, true);
  Ondel::PropertyValue record;
  record.ownerSet = record.groupSet = record.modeSet = true;
  record.ownerRecursive = record.modeRecursive = true;
  record.newUid = uid;
  record.newGid = uid;
  record.newMode = static_cast<int32_t>(mode);
  // The item's handle, as the checks leave it.
  const OwnedFd item(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  fstat(item.get(), &st);
  record.path = root.c_str();
  record.fd = item.get();
  Ondel::TakeCurrentStatus(&record, st);
  Json::Value work;
  const double start = Now();
  engine.ChangeProperty(record, work, false);
  engine.DirPropertyRecursiveChange(record, work, 0);
  const double took = Now() - start;
  if (hooks.errors != 0) fprintf(stderr, "walk reported %ld errors\n", hooks.errors);
  return took;
}

double CoreutilsWalk(const std::string& root, uid_t uid, mode_t mode) {
  char octal[16];
  snprintf(octal, sizeof octal, "%o", mode);
  const double start = Now();
  Run({"chown", "-R", std::to_string(uid) + ":" + std::to_string(uid), root});
  Run({"chmod", "-R", octal, root});
  return Now() - start;
}

long PeakKib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 200000;
  long memoryFiles = 1000000;
  std::string base = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--files") == 0) files = atol(argv[i + 1]);
    if (strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (strcmp(argv[i], "--memory-files") == 0) memoryFiles = atol(argv[i + 1]);
  }
  if (geteuid() != 0) {
    fprintf(stderr, "walk_bench needs root\n");
    return 2;
  }
  char pattern[4096];
  snprintf(pattern, sizeof pattern, "%s/tarn-walk-bench-XXXXXX", base.c_str());
  if (mkdtemp(pattern) == nullptr) return 2;
  const std::string top = pattern;
  const std::string conf = top + "/tarn.conf";
  std::ofstream(conf) << "[share bench]\npath = " << top << "\n";
  TarnConfSetPath(conf);

  const std::string ours3 = top + "/ours3", theirs3 = top + "/theirs3", ours60 = top + "/ours60";
  const long entries = MakeTree(ours3, 3, files) + files / 1000 + 4;
  MakeTree(theirs3, 3, files);
  MakeTree(ours60, 60, files);
  Run({"sync"});

  // Alternate the targets so every run really writes, and alternate the
  // order so neither side always meets a warmer cache.
  double ours = 0, theirs = 0, deep = 0;
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    const uid_t uid = 1 + round % 2;
    const mode_t mode = round % 2 ? 0770 : 0750;
    if (round % 2 == 0) {
      ours += OurWalk(ours3, uid, mode);
      theirs += CoreutilsWalk(theirs3, uid, mode);
    } else {
      theirs += CoreutilsWalk(theirs3, uid, mode);
      ours += OurWalk(ours3, uid, mode);
    }
    deep += OurWalk(ours60, uid, mode);
  }
  const uid_t lastUid = 1 + (rounds - 1) % 2;
  const mode_t lastMode = (rounds - 1) % 2 ? 0770 : 0750;
  const double again = OurWalk(ours3, lastUid, lastMode);
  const double first = OurWalk(ours3, lastUid + 1, lastMode);

  const double perOurs = ours / rounds / entries * 1e6, perTheirs = theirs / rounds / entries * 1e6;
  printf("entries per tree            %ld\n", entries);
  printf("our walk, depth 3           %.2f us/entry\n", perOurs);
  printf("chown -R + chmod -R         %.2f us/entry\n", perTheirs);
  printf("ratio (target <= 0.95)      %.3f\n", perOurs / perTheirs);
  printf("depth 60 / depth 3 (<= 1.1) %.3f\n", deep / ours);
  printf("unchanged / changed (<=0.45) %.3f\n", again / first);

  // Peak memory: a child that only walks a large tree.
  const std::string big = top + "/big";
  MakeTree(big, 3, memoryFiles);
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const long before = PeakKib();
    OurWalk(big, 1, 0750);
    printf("peak memory, %ld files       %ld KiB (walk added %ld KiB; target < 16384)\n", memoryFiles, PeakKib(),
           PeakKib() - before);
    fflush(stdout);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  Run({"rm", "-rf", top});
  return 0;
}
