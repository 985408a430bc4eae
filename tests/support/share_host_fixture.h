// A fixture for tests of the real host in system mode as alice: a share
// "data" (dir_/data) she may write, and her session on the host.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "serve_harness.h"
#include "test_support.h"

namespace tarntest {

class AliceShareHostTest : public ::testing::Test {
 protected:
  void SetUp() override { StartHost(); }

  // Skips without root or alice; otherwise sets her password, starts the
  // host with settings (host settings, before the share's section) and logs
  // her in as client_. A test's SetUp that calls it does nothing after it.
  void StartHost(const std::string& settings = "") {
    if (!FindTestAccounts({{kAlice, &alice_}})) GTEST_SKIP() << "needs root and the test accounts";
    ASSERT_TRUE(SetTestPassword({kAlice}));
    share_ = dir_ / "data";
    mkdir(share_.c_str(), 0755);
    config_ =
        WriteTestConfig(dir_, SystemHostSettings(dir_.path()) + settings + ShareSettings("data", share_, alice_.name));
    ASSERT_TRUE(host_.Start(config_)) << host_.Output();
    ASSERT_EQ(Login(&client_).status, 200);
  }

  // A new session of alice's in *client.
  HttpResponse Login(std::unique_ptr<WebClient>* client) {
    client->reset(new WebClient(host_.port()));
    return (*client)->Login(alice_.name, kTestPassword);
  }

  // A folder of alice's in the share with files f0.. of mode 0600: their paths.
  std::vector<std::string> MakeFiles(const std::string& name, int files) {
    const std::string top = share_ + "/" + name;
    mkdir(top.c_str(), 0755);
    chown(top.c_str(), alice_.uid, alice_.gid);
    std::vector<std::string> made;
    for (int i = 0; i < files; ++i) {
      made.push_back(top + "/f" + std::to_string(i));
      WriteFile(made.back(), "", 0600);
      chown(made.back().c_str(), alice_.uid, alice_.gid);
    }
    return made;
  }

  TempDir dir_;
  TestUser alice_;
  std::string share_, config_;
  ServeHost host_;
  std::unique_ptr<WebClient> client_;
};

}  // namespace tarntest
