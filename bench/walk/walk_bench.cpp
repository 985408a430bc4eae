// The recursive change of owner, group and mode against `chown -R` followed
// by `chmod -R` (and against find | xargs -P running chown and chmod) on
// identical trees, in the same run; the cost per file at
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
#include "walk_change.h"

namespace {

using Hooks = walkbench::QuietHooks;

// What a walk would write to the task store: the paths and the counts.
struct WriteCountingHooks : Hooks {
  Ondel::WalkTally tally;
  long paths = 0;
  long counts = 0;
  void WriteProgress(const char*) override { ++paths; }
  Ondel::WalkTally* Tally() override { return &tally; }
  void WriteCounts() override { ++counts; }
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Processor seconds (user and system) of this process and of its children
// waited for: on a machine others load, a steadier measure of one run's
// work than its wall time (which alone shows what workers gain).
double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage use{};
    getrusage(who, &use);
    total += use.ru_utime.tv_sec + use.ru_stime.tv_sec + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The processor seconds of the last timed run.
double gLastCpu = 0;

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

// depth folders in a chain, then folders of perFolder empty files each.
long MakeTree(const std::string& root, int depth, long files, int perFolder = 1000) {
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
    for (int i = 0; i < perFolder && made < files; ++i, ++made) {
      close(openat(dfd, ("e" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    close(dfd);
  }
  return made;
}

double OurWalk(const std::string& root, uid_t uid, mode_t mode, unsigned int workers, Hooks* counting = nullptr) {
  Hooks quiet;
  Hooks& hooks = counting != nullptr ? *counting : quiet;
  Ondel::ChangeEngine engine(hooks, true, workers);
  const double cpu = CpuSeconds();
  const double took = walkbench::TimedTreeChange(engine, root.c_str(), uid, mode);
  gLastCpu = CpuSeconds() - cpu;
  if (hooks.errors != 0) fprintf(stderr, "walk reported %ld errors\n", hooks.errors);
  return took;
}

// walk_once (of this build or an older one) in a process of its own: the
// seconds it reports, or a negative number when it failed.
double OnceWalk(const std::string& program, const std::string& root, uid_t uid, mode_t mode, unsigned int workers = 1) {
  char octal[16];
  snprintf(octal, sizeof octal, "%o", mode);
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (workers == 1) {
      execl(program.c_str(), program.c_str(), root.c_str(), std::to_string(uid).c_str(), octal,
            static_cast<char*>(nullptr));
    } else {
      execl(program.c_str(), program.c_str(), root.c_str(), std::to_string(uid).c_str(), octal,
            std::to_string(workers).c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(out[1]);
  const double cpu = CpuSeconds();
  char text[64] = {};
  const ssize_t got = read(out[0], text, sizeof text - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  gLastCpu = CpuSeconds() - cpu;
  if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return atof(text);
}

double CoreutilsWalk(const std::string& root, uid_t uid, mode_t mode) {
  char octal[16];
  snprintf(octal, sizeof octal, "%o", mode);
  const double start = Now(), cpu = CpuSeconds();
  Run({"chown", "-R", std::to_string(uid) + ":" + std::to_string(uid), root});
  Run({"chmod", "-R", octal, root});
  gLastCpu = CpuSeconds() - cpu;
  return Now() - start;
}

// The same change by name from many processes at once: find's list of the
// tree to as many chown (then chmod) processes as the engine has workers,
// a thousand names each.
double ParallelWalk(const std::string& root, uid_t uid, mode_t mode, unsigned int processes) {
  char octal[16];
  snprintf(octal, sizeof octal, "%o", mode);
  const std::string each = "find '" + root + "' -print0 | xargs -0 -P" + std::to_string(processes) + " -n1000 ";
  const double start = Now(), cpu = CpuSeconds();
  Run({"sh", "-c", each + "chown " + std::to_string(uid) + ":" + std::to_string(uid)});
  Run({"sh", "-c", each + "chmod " + octal});
  gLastCpu = CpuSeconds() - cpu;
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

// The program beside this one, of the same build.
std::string Beside(const char* name) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

void Report(const char* label, const std::vector<double>& times, long entries, double reference, double parallel = 0) {
  const double per = Median(times) / entries * 1e6;
  printf("%-34s %.2f us/entry (%s)", label, per, Spread(times, 1e6 / entries).c_str());
  if (reference > 0) printf(", / coreutils %.3f", per / reference);
  if (parallel > 0) printf(", / find|xargs %.3f", per / parallel);
  printf("\n");
}

// The same for processor time: medians per entry and against coreutils'.
void ReportCpu(const char* label, const std::vector<double>& cpu, long entries, double reference) {
  const double per = Median(cpu) / entries * 1e6;
  printf("  cpu %-30s %.2f us/entry (%s)", label, per, Spread(cpu, 1e6 / entries).c_str());
  if (reference > 0) printf(", / coreutils %.3f", per / reference);
  printf("\n");
}

// Writes to the task store per 1,000 entries: paths and counts, for one
// tree of many small folders and one flat folder.
void WriteRates(const std::string& top, long files, const std::vector<unsigned int>& workerCounts) {
  const std::string small = top + "/small", flat = top + "/flat";
  MakeTree(small, 1, files, 4);
  MakeTree(flat, 0, files, static_cast<int>(files));
  for (const std::string& tree : {small, flat}) {
    for (unsigned int w : {1u, workerCounts.back()}) {
      WriteCountingHooks hooks;
      OurWalk(tree, 3, 0750 | (w & 1 ? 0 : 020), w, &hooks);
      const double entries = static_cast<double>(hooks.tally.Done());
      printf("writes, %s tree, W=%-2u  %.0f entries: %.2f paths and %.2f counts per 1,000 entries\n",
             tree == small ? "4-file folders" : "one folder    ", w, entries, hooks.paths * 1000.0 / entries,
             hooks.counts * 1000.0 / entries);
    }
  }
  Run({"rm", "-rf", small, flat});
}

}  // namespace

int main(int argc, char** argv) {
  long files = 200000;
  long memoryFiles = 1000000;
  long writeFiles = 100000;
  int rounds = 3;
  std::string base = "/var/tmp";
  std::string baseline;
  std::vector<unsigned int> workerCounts = {1, 2, 4, 8};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--files") == 0) files = atol(argv[i + 1]);
    if (strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (strcmp(argv[i], "--memory-files") == 0) memoryFiles = atol(argv[i + 1]);
    if (strcmp(argv[i], "--write-files") == 0) writeFiles = atol(argv[i + 1]);
    if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--baseline") == 0) baseline = argv[i + 1];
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
  const std::string own = Beside("walk_once");

  if (writeFiles > 0) WriteRates(top, writeFiles, workerCounts);
  const std::string ours3 = top + "/ours3", theirs3 = top + "/theirs3", ours60 = top + "/ours60";
  const long entries = MakeTree(ours3, 3, files) + files / 1000 + 4;
  MakeTree(theirs3, 3, files);
  MakeTree(ours60, 60, files);
  Run({"sync"});
  printf("entries per tree %ld, %d rounds, load before: %s\n", entries, rounds, LoadAverage().c_str());
  fflush(stdout);

  // Each round: coreutils once, find | xargs with as many processes as the
  // most workers once, every worker count once, and walk_once of this build
  // and of the baseline (one worker and the most, in processes of their
  // own); the order turned around every other round so that no side always
  // meets the warmer cache. Before each of ours the tree is changed to
  // another owner and mode with the most workers, so every run writes
  // every entry.
  struct Side {
    std::string label;
    unsigned int workers;
    std::string program;  // empty: this process's engine; else a walk_once program
    std::vector<double> times;
    std::vector<double> cpu;
  };
  std::vector<Side> sides;
  for (unsigned int w : workerCounts) sides.push_back({"W=" + std::to_string(w) + " engine, depth 3", w, "", {}, {}});
  const unsigned int most = workerCounts.back();
  sides.push_back({"W=1 walk_once, this build", 1, own, {}, {}});
  if (!baseline.empty()) sides.push_back({"W=1 walk_once, baseline", 1, baseline, {}, {}});
  if (!baseline.empty() && most > 1) {
    sides.push_back({"W=" + std::to_string(most) + " walk_once, this build", most, own, {}, {}});
    sides.push_back({"W=" + std::to_string(most) + " walk_once, baseline", most, baseline, {}, {}});
  }
  std::vector<double> theirs, parallel, deep1, deepN, theirsCpu, parallelCpu;
  for (int round = 0; round < rounds; ++round) {
    const uid_t uid = 1 + round % 2;
    const mode_t mode = round % 2 ? 0770 : 0750;
    if (round % 2 == 0) {
      theirs.push_back(CoreutilsWalk(theirs3, uid, mode));
      theirsCpu.push_back(gLastCpu);
      parallel.push_back(ParallelWalk(theirs3, uid + 1, mode ^ 020, most));
      parallelCpu.push_back(gLastCpu);
    }
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[round % 2 == 0 ? k : sides.size() - 1 - k];
      OurWalk(ours3, uid + 1, mode ^ 020, most);
      side.times.push_back(side.program.empty() ? OurWalk(ours3, uid, mode, side.workers)
                                                : OnceWalk(side.program, ours3, uid, mode, side.workers));
      side.cpu.push_back(gLastCpu);
    }
    if (round % 2 == 1) {
      parallel.push_back(ParallelWalk(theirs3, uid + 1, mode ^ 020, most));
      parallelCpu.push_back(gLastCpu);
      theirs.push_back(CoreutilsWalk(theirs3, uid, mode));
      theirsCpu.push_back(gLastCpu);
    }
    OurWalk(ours60, uid + 1, mode ^ 020, workerCounts.back());
    deep1.push_back(OurWalk(ours60, uid, mode, 1));
    OurWalk(ours60, uid + 1, mode ^ 020, workerCounts.back());
    deepN.push_back(OurWalk(ours60, uid, mode, workerCounts.back()));
  }
  printf("load after the rounds: %s\n", LoadAverage().c_str());
  const double perTheirs = Median(theirs) / entries * 1e6;
  const double perParallel = Median(parallel) / entries * 1e6;
  Report("chown -R + chmod -R", theirs, entries, 0);
  Report(("find | xargs -P" + std::to_string(most) + " chown + chmod").c_str(), parallel, entries, perTheirs);
  for (const Side& side : sides) Report(side.label.c_str(), side.times, entries, perTheirs, perParallel);
  const double cpuTheirs = Median(theirsCpu) / entries * 1e6;
  ReportCpu("chown -R + chmod -R", theirsCpu, entries, 0);
  ReportCpu("find | xargs", parallelCpu, entries, cpuTheirs);
  for (const Side& side : sides) ReportCpu(side.label.c_str(), side.cpu, entries, cpuTheirs);
  for (size_t w = 1; w < workerCounts.size(); ++w) {
    printf("speed-up W=%-2u                      %.2f\n", workerCounts[w],
           Median(sides[0].times) / Median(sides[w].times));
  }
  if (!baseline.empty()) {
    const size_t one = workerCounts.size();  // this build's W=1 walk_once, then the baseline's
    printf("walk_once this build / baseline    %.3f (W=1)", Median(sides[one].times) / Median(sides[one + 1].times));
    if (sides.size() > one + 2) {
      printf(", %.3f (W=%u)", Median(sides[one + 2].times) / Median(sides[one + 3].times), most);
    }
    printf("\n");
  }
  Report("W=1 engine, depth 60", deep1, entries, perTheirs);
  Report(("W=" + std::to_string(workerCounts.back()) + " engine, depth 60").c_str(), deepN, entries, perTheirs);
  printf("depth 60 / depth 3, W=1           %.3f\n", Median(deep1) / Median(sides[0].times));
  printf("depth 60 / depth 3, W=%-2u          %.3f\n", workerCounts.back(),
         Median(deepN) / Median(sides[workerCounts.size() - 1].times));

  // The same change again on a tree that already has it, per worker count.
  double againOne = 0;
  for (size_t w = 0; w < workerCounts.size(); ++w) {
    std::vector<double> again, first;
    for (int round = 0; round < rounds; ++round) {
      OurWalk(ours3, 7, 0700, workerCounts.back());
      first.push_back(OurWalk(ours3, 8, 0700, workerCounts[w]));
      again.push_back(OurWalk(ours3, 8, 0700, workerCounts[w]));
    }
    if (w == 0) againOne = Median(again);
    printf("W=%-2u already changed              %.2f us/entry (%s), / changed %.3f, speed-up %.2f\n", workerCounts[w],
           Median(again) / entries * 1e6, Spread(again, 1e6 / entries).c_str(), Median(again) / Median(first),
           w == 0 ? 1.0 : againOne / Median(again));
  }
  printf("load after: %s\n", LoadAverage().c_str());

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
