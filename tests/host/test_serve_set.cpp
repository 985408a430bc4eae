// "set", "status" and "stop" through the real HTTP host in system mode, as
// a real user who logged in through PAM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "cpu_limit.h"
#include "serve_harness.h"
#include "share_host_fixture.h"
#include "test_support.h"

namespace {

using tarntest::ModeOf;

using tarntest::HttpResponse;
using tarntest::WebClient;

class ServeSet : public tarntest::AliceShareHostTest {
 protected:
  // A tree of alice's, files of mode 0600.
  std::string MakeTree(const std::string& name, int files) {
    MakeFiles(name, files);
    return share_ + "/" + name;
  }

  // Returns the reply to the start of the change, not its result; callers take "taskid" from it
  // and ask Status for the rest.
  HttpResponse Set(const std::string& top) {
    Json::Value params;
    params["files"].append(top);
    params["dir_paths"].append("/data");
    params["mode"] = "0750";  // the folder item gets it too: it must stay searchable
    params["posix_mode_recur"] = true;
    return client_->Entry("TARN.Ondel.Property", "set", params);
  }

  Json::Value Status(const std::string& id) {
    Json::Value params;
    params["taskid"] = id;
    return client_->Entry("TARN.Ondel.Property", "status", params).json["data"];
  }
};

TEST_F(ServeSet, ABigChangeIsAnsweredWhileItRunsAndReportsItsEndOnce) {
  const int files = 200000;
  const std::string top = MakeTree("big", files);
  const HttpResponse started = Set(top);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json["data"]["running"], 1);
  const std::string id = started.json["data"]["taskid"].asString();

  // Holds the distinct paths seen while polling. Two different ones prove that the reported
  // position moved; one repeated path would count once.
  std::set<std::string> progress;
  Json::Value last;
  // At most 6000 polls with 20 ms between them, so about two minutes of pauses before the test
  // gives up.
  for (int poll = 0; poll < 6000; ++poll) {
    last = Status(id);
    if (last["finished"].asBool()) break;
    if (last["applyPath"].isString()) progress.insert(last["applyPath"].asString());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(progress.size(), 2u) << "progress moved while the walk ran";
  ASSERT_TRUE(last["finished"].asBool());
  EXPECT_EQ(last["data"]["result"].asString(), "success") << last.toStyledString();
  // The loop's last poll already took the final report, so asking again yields "finished" alone,
  // without "data".
  EXPECT_EQ(Status(id), tarntest::ParseJson(R"({"finished":true})")) << "reported once";
  EXPECT_EQ(ModeOf(top + "/f0"), 0750u);
  EXPECT_EQ(ModeOf(top + "/f" + std::to_string(files - 1)), 0750u);
}

TEST_F(ServeSet, StopEndsTheWalkAndRemovesTheTask) {
  const std::string top = MakeTree("t", 30000);
  const std::string id = Set(top).json["data"]["taskid"].asString();
  // Held to a sliver of one processor, the walk is still running when the
  // stop comes, however fast the machine: it takes 30,000 files in a tenth
  // of a second unheld.
  tarntest::CpuLimit slow("tarn-test-serve-stop-" + std::to_string(getpid()), 2);
  const int pid = Status(id)["data"]["pid"].asInt();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(slow.Hold(pid)) << "no CPU group";
  Json::Value params;
  params["taskid"] = id;
  const HttpResponse stopped = client_->Entry("TARN.Ondel.Property", "stop", params);
  EXPECT_EQ(stopped.json["data"]["result"].asString(), "cancel") << stopped.body;
  EXPECT_EQ(Status(id), tarntest::ParseJson(R"({"finished":true})"));
  // The host keeps serving.
  EXPECT_EQ(Set(MakeTree("small", 3)).json["data"]["running"], 1);
}

TEST_F(ServeSet, AKilledChildLeavesFilesOldOrNewAndTheHostKeepsServing) {
  const int files = 20000;
  const std::string top = MakeTree("k", files);
  const std::string id = Set(top).json["data"]["taskid"].asString();
  int pid = 0;
  // Polls without a pause to catch the child early in its walk. A status that has no pid yet reads
  // as 0 and keeps the loop going.
  for (int poll = 0; poll < 200 && pid == 0; ++poll) pid = Status(id)["data"]["pid"].asInt();
  // Must hold before the kill: kill with pid 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  for (int i = 0; i < files; ++i) {
    const mode_t mode = ModeOf(top + "/f" + std::to_string(i));
    // A mode is replaced in one step, so wherever the child died each file has the old 0600 or the
    // new 0750, never a mixture.
    ASSERT_TRUE(mode == 0600u || mode == 0750u) << i;
  }
  // The second run covers the same tree, where some files may already have the new mode, and must
  // still end in success.
  const std::string again = Set(top).json["data"]["taskid"].asString();
  Json::Value last;
  // Starts with a null value, whose "finished" reads as false, so at least one poll is made; 3000
  // pauses of 10 ms bound the wait at about 30 seconds.
  for (int poll = 0; poll < 3000 && !last["finished"].asBool(); ++poll) {
    last = Status(again);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(last["data"]["result"].asString(), "success") << last.toStyledString();
  EXPECT_EQ(ModeOf(top + "/f0"), 0750u);
}

}  // namespace
