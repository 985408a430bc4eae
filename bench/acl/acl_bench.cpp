// acl_bench: a recursive ACL change of the ACL module's walk (the change
// engine with the ACL entry action, journaled as "set" journals it)
// against `setfacl -R` on the same tree, interleaved rounds. README.md
// says how to run it and what it gave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/bench_support.h"
#include "ondel/acl_model.h"
#include "ondel/acl_tree.h"
#include "ondel/change_engine.h"
#include "tarn/acl_journal.h"
#include "tarn/owned_fd.h"
#include "tarn/users.h"

namespace {

// Counts callbacks and not failed entries: ErrorCode and SetError each add one, so a failure
// passing through both counts twice. Only zero or not zero matters to the exit code.
struct QuietHooks : Ondel::ChangeHooks {
  long errors = 0;
  bool StopRequested() const override { return false; }
  void SetError(int) override { ++errors; }
  int ErrorCode(const char*, int) override { return static_cast<int>(++errors); }
  void WriteProgress(const char*) override {}
};

// The change of one tree by the module's walk; seconds, or -1.
double OurChange(const std::string& root, const Ondel::AclChange& change, unsigned int workers, uid_t uid,
                 bool journaled, long* errors) {
  // Gives each journaled run a task name of its own within the process, ending in -1, -2 and so
  // on, so that no run reuses the journal of an earlier one.
  static int serial = 0;
  QuietHooks hooks;
  TarnAclJournalWriter journal;
  const bool withJournal =
      journaled &&
      journal.Create(uid, "bench-" + std::to_string(getpid()) + "-" + std::to_string(++serial), {"/bench", root});
  // A run that should be journaled but has no journal is given up, as its time would be compared
  // under the wrong heading.
  if (journaled && !withJournal) return -1;
  Ondel::AclTreeAction action(change, withJournal ? &journal : nullptr, root);
  Ondel::ChangeEngine engine(hooks, true, workers);
  engine.SetEntryAction(&action);
  const TarnOwnedFd item(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!item.valid() || fstat(item.get(), &st) != 0) return -1;
  Ondel::PropertyValue record;
  record.path = root.c_str();
  record.fd = item.get();
  record.actingUid = 0;
  Ondel::TakeCurrentStatus(&record, st);
  Ondel::ChangeReport report;
  // The clock starts after the journal is created and the root opened, and stops after the journal
  // is closed, so the cost of finishing the journal is part of the result.
  const auto start = tarnbench::Clock::now();
  engine.ChangeProperty(record, report, false);
  engine.DirPropertyRecursiveChange(record, report, 0);
  if (withJournal) journal.Close();
  const double seconds = tarnbench::Since(start) / 1e6;
  *errors += hooks.errors;
  return seconds;
}

// The time includes starting a shell and setfacl itself, a fixed cost that weighs less the larger
// the tree is.
double Setfacl(const std::string& root, const std::string& spec) {
  const std::string command = "/usr/bin/setfacl -R -m '" + spec + "' '" + root + "'";
  const auto start = tarnbench::Clock::now();
  if (system(command.c_str()) != 0) return -1;
  return tarnbench::Since(start) / 1e6;
}

struct Spread {
  double median, low, high;
};
// Takes a copy because it sorts. v must not be empty. Five values give the third as median; four
// also give the third, the upper of the middle two, with no averaging.
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  long files = 200000;
  std::string dir = "/var/tmp";
  std::string name = "nobody";
  int rounds = 5;
  bool journaled = true;
  std::vector<unsigned int> workers = {1, 8};
  // Options are read in pairs, so a last word without a value is ignored, as is an unknown option
  // together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--files") files = atol(argv[i + 1]);
    if (key == "--dir") dir = argv[i + 1];
    if (key == "--user") name = argv[i + 1];
    if (key == "--rounds") rounds = atoi(argv[i + 1]);
    if (key == "--journal") journaled = std::string(argv[i + 1]) != "no";
  }
  if (geteuid() != 0) {
    fprintf(stderr, "acl_bench needs root\n");
    return 1;
  }
  std::string state = dir + "/acl_bench.XXXXXX";
  std::string folder;
  folder = state;
  if (mkdtemp(folder.data()) == nullptr) return 1;
  if (tarnbench::PrepareState(&folder, "").empty()) return 1;
  // Built only now because mkdtemp fills in the name in place and PrepareState is given a pointer
  // to folder.
  const std::string root = folder + "/tree";
  const std::string make =
      std::string(TARN_BENCH_SOURCE_DIR) + "/support/make_tree.py '" + root + "' " + std::to_string(files);
  if (system(make.c_str()) != 0) return 1;
  // The divisor of the per-entry figures, with the division rounded up: 200000 files give 200000 +
  // 200 + 1 = 200201.
  const long entries = files + (files + 999) / 1000 + 1;

  const std::string spec = "u:" + name + ":rwX";
  Ondel::AclChange change;
  Ondel::AclEntrySpec entry;
  TarnAccount account;
  if (!Ondel::ParseAclEntrySpec(spec, true, &entry).empty() || !TarnAccountByName(name, &account)) {
    fprintf(stderr, "no such user %s\n", name.c_str());
    return 1;
  }
  // Parsing yields only the name; the id has to be filled in here, as in "set", before the entry
  // can be applied.
  entry.id = account.uid;
  change.modify.push_back(entry);
  Ondel::AclChange reset;
  reset.removeAll = true;

  std::vector<double> theirs;
  std::vector<std::vector<double>> ours(workers.size());
  long errors = 0;
  printf("%ld entries, %d rounds, journal %s, u:%s:rwX\n", entries, rounds, journaled ? "on" : "off", name.c_str());
  for (int round = 0; round < rounds; ++round) {
    // Each measured run starts from the tree without extended entries, and
    // the order turns every other round so neither side always goes first.
    std::vector<int> order = {-1};
    // -1 stands for setfacl and the others index workers. With two worker counts, even rounds run
    // -1, 0, 1 and odd rounds 1, 0, -1.
    for (size_t w = 0; w < workers.size(); ++w) order.push_back(static_cast<int>(w));
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (int run : order) {
      long unused = 0;
      // The reset is neither journaled nor measured, and its errors go to a counter nobody reads.
      // Without it the second run of a round would find the entry already there and have nothing
      // to write.
      OurChange(root, reset, 8, 0, false, &unused);
      if (run < 0) {
        theirs.push_back(Setfacl(root, spec));
        printf("  round %d setfacl -R       %.3f s\n", round, theirs.back());
      } else {
        ours[run].push_back(OurChange(root, change, workers[run], 0, journaled, &errors));
        printf("  round %d ours, %u worker%s  %.3f s\n", round, workers[run], workers[run] == 1 ? " " : "s",
               ours[run].back());
      }
      fflush(stdout);
    }
  }
  const Spread base = SpreadOf(theirs);
  printf("\n%-22s %10s %22s %8s\n", "", "us/entry", "(min..max)", "ratio");
  printf("%-22s %10.2f   (%6.2f..%6.2f)\n", "setfacl -R -m", base.median * 1e6 / entries, base.low * 1e6 / entries,
         base.high * 1e6 / entries);
  for (size_t w = 0; w < workers.size(); ++w) {
    const Spread s = SpreadOf(ours[w]);
    // Seconds become microseconds per entry: 2 s over 200201 entries is about 9.99. The ratio
    // divides our median by setfacl's, so 0.5 means half its time.
    printf("ours, W = %-12u %10.2f   (%6.2f..%6.2f) %8.3f\n", workers[w], s.median * 1e6 / entries,
           s.low * 1e6 / entries, s.high * 1e6 / entries, s.median / base.median);
  }
  printf("errors: %ld\n", errors);
  system(("rm -rf '" + folder + "'").c_str());
  // 1 is returned for a setup that failed, 2 for a finished benchmark in which the walk reported
  // errors.
  return errors == 0 ? 0 : 2;
}
