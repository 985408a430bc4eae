// A staged set of shares for the browsing tests, acted on by the fixture
// accounts through `tarn-webapi call`:
//   /docs    rw tarn_t_alice, ro tarn_t_bob
//   /closed  ro for both, but tarn_t_bob is on its deny list
//   /locked  encrypted (locked), rw tarn_t_alice
//   /home    under [homes]; only tarn_t_alice has a home folder there
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace listtest {

class ListShares : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarntest::FindTestAccounts(
            {{tarntest::kAlice, &alice_}, {tarntest::kBob, &bob_}, {tarntest::kAdmin, &admin_}})) {
      GTEST_SKIP() << "needs root and the test accounts";
    }
    for (const char* name : {"docs", "closed", "locked", "homes", "homes/tarn_t_alice", "outside"}) {
      ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0) << name;
    }
    chown((dir_ / "homes/tarn_t_alice").c_str(), alice_.uid, alice_.gid);
    config_ = tarntest::WriteTestConfig(dir_, Extra());
  }

  virtual std::string Extra() const {
    return "[share docs]\npath = " + docs() + "\nrw = tarn_t_alice\nro = tarn_t_bob\n" +
           "[share closed]\npath = " + dir_ / "closed" + "\nro = tarn_t_alice, tarn_t_bob\ndeny = tarn_t_bob\n" +
           "[share locked]\npath = " + dir_ / "locked" + "\nencrypted = yes\nrw = tarn_t_alice\n" +
           "[homes]\npath = " + dir_ / "homes" + "\n";
  }

  std::string docs() const { return dir_ / "docs"; }

  // TARN.Ondel.List 1 folder as user with NAME=VALUE fields.
  tarntest::CallResult Folder(const std::string& user, const std::vector<std::string>& fields) {
    std::vector<std::string> request = {"TARN.Ondel.List", "1", "folder"};
    request.insert(request.end(), fields.begin(), fields.end());
    return tarntest::Call(config_, user, request);
  }

  static int Code(const tarntest::CallResult& r) {
    return r.reply["success"].asBool() ? 0 : r.reply["error"]["code"].asInt();
  }

  static std::vector<std::string> Names(const tarntest::CallResult& r) {
    std::vector<std::string> names;
    for (const Json::Value& entry : r.reply["data"]["entries"]) names.push_back(entry["name"].asString());
    return names;
  }

  tarntest::TempDir dir_;
  std::string config_;
  tarntest::TestUser alice_;
  tarntest::TestUser bob_;
  tarntest::TestUser admin_;
};

}  // namespace listtest
