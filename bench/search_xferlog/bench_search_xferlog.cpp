// Times, per call: QLIBCFileLStat with names and without following links,
// updatePermRecs and delRecs on a search database of RECORDS records, and
// DornLibDoLog to a running receiver (a child of this process).
//
//   bench_search_xferlog [FOLDER] [RECORDS] [CALLS]
//
// FOLDER (default: a new folder under the current one) holds the state
// folder and the files; RECORDS defaults to 100000, CALLS to 5000.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tarn/file_stat.h"
#include "tarn/search.h"
#include "tarn/task.h"
#include "tarn/users.h"
#include "tarn/xferlog.h"
#include "xferlog_receiver.h"

namespace {

using tarnbench::Clock;
using tarnbench::Report;
using tarnbench::Since;

// Calls run one after another and each gets its own sample. The index lets a call pick a different
// record each time, and the clock is read before push_back, so storing the sample is not timed.
template <class Call>
std::vector<double> Time(int calls, Call call) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call(i);
    us.push_back(Since(start));
  }
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "";
  const int records = argc > 2 ? atoi(argv[2]) : 100000;
  const int calls = argc > 3 ? atoi(argv[3]) : 5000;
  // Must come first: it fills in an empty folder name, which the path below is built from, and
  // sets the configuration.
  const std::string user = tarnbench::PrepareState(&folder, "search-xferlog-bench-XXXXXX");
  if (user.empty()) return 1;

  const std::string file = folder + "/file";
  std::ofstream(file) << "x";
  TARNSTAT status;
  // Checks once, untimed, that the call works; the status it fills is also what every record below
  // is stored with.
  if (QLIBCFileLStat(file.c_str(), 9, &status) != 0) return perror("QLIBCFileLStat"), 1;
  Report("QLIBCFileLStat(9)", Time(calls, [&](int) { QLIBCFileLStat(file.c_str(), 9, &status); }));

  FileSearch::DornSearchDBTaskMgr manager(user.c_str());
  std::unique_ptr<FileSearch::DornSearchDBTask> db(manager.createDBTask("vol", "bench"));
  if (!db) return fprintf(stderr, "cannot create the database\n"), 1;
  const auto fill = Clock::now();
  db->beginBatch();
  for (int i = 0; i < records; ++i) db->addRec("share", "/srv/share/dir/file" + std::to_string(i), status);
  db->commitBatch();
  printf("filled %d records in %.0f ms\n", records, Since(fill) / 1000);
  // The stride of 7 spreads the updates: with the defaults, call 4999 updates file34993, so no
  // record repeats.
  Report("updatePermRecs", Time(calls, [&](int i) {
           db->updatePermRecs("share", "/srv/share/dir/file" + std::to_string(i * 7 % records), "owner", nullptr,
                              status);
         }));
  // Runs after the updates, since it removes file0, file1 and so on, which they also name.
  Report("delRecs", Time(calls, [&](int i) { db->delRecs("share", "/srv/share/dir/file" + std::to_string(i)); }));

  const pid_t receiver = fork();
  if (receiver == 0) {
    std::string reason;
    if (!TarnXferLogServe(&reason)) fprintf(stderr, "receiver: %s\n", reason.c_str());
    // _exit leaves the stdio buffers copied by fork unflushed; otherwise report lines still
    // buffered could print twice.
    _exit(0);
  }
  struct stat st;
  // Polls every 10 ms, for about 5 seconds at most, until the receiver's socket exists.
  for (int i = 0; i < 500 && lstat(TarnXferLogSocketPath().c_str(), &st) != 0; ++i) usleep(10000);
  std::vector<double> sent = Time(calls, [&](int i) {
    DornLibDoLog(user, "/share/dir/file" + std::to_string(i), 1234, DORN_ACTION_PROPERTIES, false);
  });
  Report("DornLibDoLog (receiver)", sent);
  kill(receiver, SIGTERM);
  // Reaping the receiver before the log is read means nothing is still being appended by it during
  // the count.
  waitpid(receiver, nullptr, 0);
  std::ifstream in(TarnXferLogFilePath());
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  printf("transfer log: %d lines for %d calls\n", lines, calls);
  return 0;
}
