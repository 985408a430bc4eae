// Times "applyPath" progress writes through WriteProgress, the counts
// written through WriteCounts (the running "data" with "done" and "total"),
// the reads that "status" makes, and the synced final write of a task, on a
// real disk.
//
//   bench_task_store [FOLDER] [WRITES]
//
// FOLDER (default: a new folder under the current one) holds the state
// folder; WRITES defaults to 10000.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ondel/property_handler.h"
#include "tarn/task.h"
#include "tarn/users.h"

namespace {

using tarnbench::Clock;
using tarnbench::Report;
using tarnbench::Since;

class ProgressWriter : public Ondel::OndelPropertyHandler {
 public:
  using OndelPropertyHandler::OndelPropertyHandler;
  void Adopt(VRK::Task* task) { SetCurrentTask(task); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "";
  const int writes = argc > 2 ? atoi(argv[2]) : 10000;
  const std::string user = tarnbench::PrepareState(&folder, "task-store-bench-XXXXXX");
  if (user.empty()) return 1;
  printf("state folder %s/state, user %s\n", folder.c_str(), user.c_str());

  TARN::APIIdentity who;
  who.loginUser = user;
  // count_total asks for the counted progress.
  Json::Value params(Json::objectValue);
  params["count_total"] = true;
  TARN::APIRequest request("TARN.Ondel.Property", 1, "set", params, {}, who);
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

  // The running "data" as the parent of "set" stores it.
  Json::Value running;
  running["taskid"] = task->getTaskId();
  running["pid"] = static_cast<int>(getpid());
  task->setProperty("data", running);
  std::vector<double> counts;
  counts.reserve(static_cast<size_t>(writes));
  for (int i = 0; i < writes; ++i) {
    const Clock::time_point start = Clock::now();
    handler.WriteCounts();
    counts.push_back(Since(start));
  }
  if (!task->getProperty("data").isMember("done")) return fprintf(stderr, "no counts in the record\n"), 1;
  Report("counts write (WriteCounts)", counts);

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
