// The recursive change of owner, group and mode against `chown -R` followed
// by `chmod -R` on identical trees, in the same run; the cost per file at
// depth 60 against depth 3; a second run on a tree that already has the
// change; and the walk's peak memory on a large tree. Needs root.
//
//   walk_bench [--files N] [--dir FOLDER] [--memory-files N] [--workers 1,2,4,8] [--rounds 3]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

double OurWalk(const std::string& root, uid_t uid, mode_t mode, unsigned int workers) {
  Hooks hooks;
  Ondel::ChangeEngine engine(hooks, true, workers);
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Spread(const std::vector<double>& v, double scale) {
  char text[64];
  snprintf(text, sizeof text, "%.2f..%.2f", *std::min_element(v.begin(), v.end()) * scale,
           *std::max_element(v.begin(), v.end()) * scale);
  return text;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 200000;
  long memoryFiles = 1000000;
  int rounds = 3;
  std::string base = "/var/tmp";
  std::vector<unsigned int> workerCounts = {1, 2, 4, 8};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--files") == 0) files = atol(argv[i + 1]);
    if (strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (strcmp(argv[i], "--memory-files") == 0) memoryFiles = atol(argv[i + 1]);
    if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--workers") == 0) {
      workerCounts.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string w; std::getline(list, w, ',');)
        workerCounts.push_back(static_cast<unsigned int>(atoi(w.c_str())));
    }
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
  printf("load before: %s\n", LoadAverage().c_str());

  // Each round: coreutils once and every worker count once, the order
  // turned around every other round so that no side always meets the
  // warmer cache; the targets alternate so every run really writes.
  std::vector<std::vector<double>> ours(workerCounts.size());
  std::vector<double> theirs, deep1, deepN, shallow1, shallowN;
  for (int round = 0; round < rounds; ++round) {
    const uid_t uid = 1 + round % 2;
    const mode_t mode = round % 2 ? 0770 : 0750;
    if (round % 2 == 0) theirs.push_back(CoreutilsWalk(theirs3, uid, mode));
    for (size_t k = 0; k < workerCounts.size(); ++k) {
      const size_t w = round % 2 == 0 ? k : workerCounts.size() - 1 - k;
      // Every run of ours writes: undo the change first by the other target.
      OurWalk(ours3, uid + 1, mode ^ 020, workerCounts.back());
      ours[w].push_back(OurWalk(ours3, uid, mode, workerCounts[w]));
    }
    if (round % 2 == 1) theirs.push_back(CoreutilsWalk(theirs3, uid, mode));
    OurWalk(ours60, uid + 1, mode ^ 020, workerCounts.back());
    deep1.push_back(OurWalk(ours60, uid, mode, 1));
    OurWalk(ours60, uid + 1, mode ^ 020, workerCounts.back());
    deepN.push_back(OurWalk(ours60, uid, mode, workerCounts.back()));
  }
  printf("entries per tree %ld, %d rounds, load after: %s\n", entries, rounds, LoadAverage().c_str());
  const double perTheirs = Median(theirs) / entries * 1e6;
  printf("chown -R + chmod -R          %.2f us/entry (%s)\n", perTheirs, Spread(theirs, 1e6 / entries).c_str());
  for (size_t w = 0; w < workerCounts.size(); ++w) {
    const double per = Median(ours[w]) / entries * 1e6;
    printf("W=%-2u engine, depth 3         %.2f us/entry (%s), / coreutils %.3f, speed-up %.2f\n", workerCounts[w], per,
           Spread(ours[w], 1e6 / entries).c_str(), per / perTheirs, Median(ours[0]) / Median(ours[w]));
  }
  printf("depth 60 / depth 3, W=1      %.3f\n", Median(deep1) / Median(ours[0]));
  printf("depth 60 / depth 3, W=%-2u     %.3f\n", workerCounts.back(), Median(deepN) / Median(ours.back()));

  // The same change again on a tree that already has it, per worker count.
  for (size_t w = 0; w < workerCounts.size(); ++w) {
    std::vector<double> again, first;
    for (int round = 0; round < rounds; ++round) {
      OurWalk(ours3, 7, 0700, workerCounts.back());
      first.push_back(OurWalk(ours3, 8, 0700, workerCounts[w]));
      again.push_back(OurWalk(ours3, 8, 0700, workerCounts[w]));
    }
    printf("W=%-2u already changed         %.2f us/entry (%s), / changed %.3f\n", workerCounts[w],
           Median(again) / entries * 1e6, Spread(again, 1e6 / entries).c_str(), Median(again) / Median(first));
  }

  // Peak memory: a child that only walks a large tree, with the most workers.
  const std::string big = memoryFiles == files ? ours3 : top + "/big";
  if (big != ours3) MakeTree(big, 3, memoryFiles);
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const long before = PeakKib();
    OurWalk(big, 1, 0750, workerCounts.back());
    printf("peak memory, %ld files, W=%u  %ld KiB (walk added %ld KiB; target < 16384)\n", memoryFiles,
           workerCounts.back(), PeakKib(), PeakKib() - before);
    fflush(stdout);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  Run({"rm", "-rf", top});
  return 0;
}
