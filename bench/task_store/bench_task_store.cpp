// Times "applyPath" progress writes through WriteProgress, the reads that
// "status" makes, and the synced final write of a task, on a real disk.
//
//   bench_task_store [FOLDER] [WRITES]
//
// FOLDER (default: a new folder under the current one) holds the state
// folder; WRITES defaults to 10000.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ondel/property_handler.h"
#include "tarn/conf.h"
#include "tarn/task.h"
#include "tarn/users.h"

namespace {

using Clock = std::chrono::steady_clock;

class ProgressWriter : public Ondel::OndelPropertyHandler {
 public:
  using OndelPropertyHandler::OndelPropertyHandler;
  void Adopt(VRK::Task* task) { SetCurrentTask(task); }
};

void Report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
  printf("%-34s n=%-6zu median %8.1f us  p90 %8.1f us  p99 %8.1f us  mean %8.1f us\n", what, us.size(), at(0.5),
         at(0.9), at(0.99), sum / static_cast<double>(us.size()));
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "";
  const int writes = argc > 2 ? atoi(argv[2]) : 10000;
  if (folder.empty()) {
    char pattern[] = "task-store-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return perror("mkdtemp"), 1;
    folder = pattern;
  }
  const std::string config = folder + "/tarn.conf";
  std::ofstream(config) << "[global]\nstate_dir = " << folder << "/state\n";
  TarnConfSetPath(config);
  const std::string user = TarnProcessUserName();
  if (TarnTaskStorePrepare(user.c_str()) != 0) return fprintf(stderr, "cannot prepare the task folder\n"), 1;
  printf("state folder %s/state, user %s\n", folder.c_str(), user.c_str());

  TARN::APIIdentity who;
  who.loginUser = user;
  TARN::APIRequest request("TARN.Ondel.Property", 1, "set", Json::Value(Json::objectValue), {}, who);
  TARN::APIResponse response;
  ProgressWriter handler(&request, &response);
  VRK::Task* task = new VRK::Task(user.c_str(), nullptr);
  handler.Adopt(task);

  std::vector<double> progress;
  progress.reserve(static_cast<size_t>(writes));
  char path[256];
  for (int i = 0; i < writes; ++i) {
    snprintf(path, sizeof path, "/share/projects/2024/reports/quarter-%d/file-%06d.pdf", i % 4, i);
    const Clock::time_point start = Clock::now();
    handler.WriteProgress(path);
    progress.push_back(Since(start));
  }
  Report("applyPath write (WriteProgress)", progress);

  std::vector<double> reads;
  for (int i = 0; i < 2000; ++i) {
    const Clock::time_point start = Clock::now();
    Json::Value value = task->getProperty("applyPath");
    bool finished = task->isFinished();
    reads.push_back(Since(start));
    if (value.isNull() || finished) return fprintf(stderr, "unexpected record state\n"), 1;
  }
  Report("status reads (applyPath+finished)", reads);

  std::vector<double> finals;
  for (int i = 0; i < 200; ++i) {
    VRK::Task done(user.c_str(), nullptr);
    Json::Value data;
    data["taskid"] = done.getTaskId();
    data["result"] = "success";
    const Clock::time_point start = Clock::now();
    done.beginUpdate();
    done.setProperty("data", data);
    if (done.finish(false) == 0) return fprintf(stderr, "finish failed\n"), 1;
    finals.push_back(Since(start));
    done.remove();
  }
  Report("final data + finish (synced)", finals);
  return 0;
}
