// The journal through the real HTTP host in system mode, as a real user who
// logged in: a change of many items, and undos of one change sent at once.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "serve_harness.h"
#include "share_host_fixture.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;
using tarntest::WebClient;

class JournalServe : public tarntest::AliceShareHostTest {
 protected:
  void SetUp() override {
    // Descriptors for some 3,000 items held open at once.
    host_.LimitOpenFiles(1024, 4096);
    StartHost("body_limit = 8388608\n");
  }

  Json::Value Finished(const std::string& id) {
    Json::Value params;
    params["taskid"] = id;
    for (int poll = 0; poll < 3000; ++poll) {
      const Json::Value status = client_->Entry("TARN.Ondel.Property", "status", params).json["data"];
      if (status["finished"].asBool()) return status["data"];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json::Value();
  }
};

// Each item's handle stays open from its check to its change: a change of
// more items than the host's descriptors allow is refused before anything
// is recorded (its journal could not be written otherwise), one within them
// is made.
TEST_F(JournalServe, AChangeOfMoreItemsThanDescriptorsIsRefusedAtOnce) {
  const std::vector<std::string> files = MakeFiles("many", 5000);
  const auto set = [&](size_t count) {
    Json::Value params;
    for (size_t i = 0; i < count; ++i) {
      params["files"].append(files[i]);
      params["dir_paths"].append("/data/many");
    }
    params["mode"] = "1:1:0:1:0:0:0:0:0";  // 0640
    return client_->Entry("TARN.Ondel.Property", "set", params);
  };
  const HttpResponse refused = set(files.size());
  EXPECT_EQ(refused.body, R"({"success":false,"error":{"code":468,"detail":{"most":3072,"reason":"too many items"}}})");
  EXPECT_EQ(tarntest::ModeOf(files[0]) & 07777, 0600u);
  EXPECT_EQ(client_->Entry("TARN.Ondel.Journal", "list").json["data"]["changes"].size(), 0u) << "nothing recorded";

  const HttpResponse started = set(3000);
  ASSERT_EQ(started.json["data"]["running"], 1) << started.body;
  const Json::Value data = Finished(started.json["data"]["taskid"].asString());
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(tarntest::ModeOf(files[2999]) & 07777, 0640u);
}

// Undos of one change sent at once: one runs, the others are refused (467)
// while it does; the journal holds one undo, and undoing it brings the whole
// change back.
TEST_F(JournalServe, UndosOfOneChangeSentAtOnceRunOneAtATime) {
  const std::vector<std::string> files = MakeFiles("tree", 20000);
  Json::Value params;
  params["files"].append(share_ + "/tree");
  params["dir_paths"].append("/data");
  params["mode"] = "0750";
  params["posix_mode_recur"] = true;
  const HttpResponse started = client_->Entry("TARN.Ondel.Property", "set", params);
  ASSERT_EQ(started.json["data"]["running"], 1) << started.body;
  const std::string id = started.json["data"]["taskid"].asString();
  ASSERT_EQ(Finished(id)["result"], "success");

  const int kUndos = 3;
  std::vector<std::unique_ptr<WebClient>> clients(kUndos);
  for (auto& client : clients) ASSERT_EQ(Login(&client).status, 200);
  std::vector<HttpResponse> replies(kUndos);
  std::vector<std::thread> senders;
  Json::Value undo;
  undo["taskid"] = id;
  for (int i = 0; i < kUndos; ++i) {
    senders.emplace_back([&, i] { replies[i] = clients[i]->Entry("TARN.Ondel.Journal", "undo", undo); });
  }
  for (std::thread& sender : senders) sender.join();
  std::vector<std::string> running;
  for (const HttpResponse& reply : replies) {
    if (reply.json["data"]["running"] == 1) {
      running.push_back(reply.json["data"]["taskid"].asString());
    } else {
      EXPECT_EQ(reply.json["error"]["code"], 467) << reply.body;
      EXPECT_TRUE(reply.json["error"]["detail"]["runningUndo"].isString()) << reply.body;
    }
  }
  ASSERT_EQ(running.size(), 1u) << "one undo runs";
  const Json::Value data = Finished(running[0]);
  EXPECT_EQ(data["result"], "success") << data;
  EXPECT_EQ(data["summary"]["restored"].asUInt64(), files.size() + 1) << data;
  EXPECT_EQ(tarntest::ModeOf(files[0]) & 07777, 0600u);

  const Json::Value changes = client_->Entry("TARN.Ondel.Journal", "list").json["data"]["changes"];
  ASSERT_EQ(changes.size(), 2u) << changes;
  EXPECT_EQ(changes[0]["undoOf"], id);
  // The redo puts the whole change back.
  undo["taskid"] = running[0];
  const HttpResponse redo = client_->Entry("TARN.Ondel.Journal", "undo", undo);
  ASSERT_EQ(redo.json["data"]["running"], 1) << redo.body;
  const Json::Value redone = Finished(redo.json["data"]["taskid"].asString());
  EXPECT_EQ(redone["result"], "success") << redone;
  EXPECT_EQ(redone["summary"]["restored"].asUInt64(), files.size() + 1) << redone;
  EXPECT_EQ(tarntest::ModeOf(files[19999]) & 07777, 0750u);
}

}  // namespace
