// The Host header through the real host over loopback (single-user mode):
// a page of another site whose name resolves to this host (DNS rebinding)
// reaches none of its addresses, and the host's own names, curl's and
// HTTP/1.0's requests keep working.
#include <unistd.h>

#include <string>
#include <vector>

#include "net.h"
#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::HttpExchange;
using tarntest::HttpResponse;

int ErrorCode(const HttpResponse& r) { return r.json["error"]["code"].asInt(); }

class ServeHostNames : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = tarntest::WriteTestConfig(
        dir_, "mode = single-user\nport = 0\nmodule_dir = " TARN_TEST_MODULE_DIR "\nhost_names = Files.Example.org\n");
    ASSERT_TRUE(host_.Start(config, {"TARN_PROBE_MARKER=" + marker_})) << host_.Output();
    port_ = std::to_string(host_.port());
  }

  // Every kind of address the host answers, sent with host as its Host
  // header ("" for none, as HTTP/1.0 may), with a live session's cookie.
  std::vector<std::string> Requests(const std::string& host, const std::string& cookie, const std::string& token) {
    const std::string version = host.empty() ? "HTTP/1.0" : "HTTP/1.1";
    const std::string hostLine = host.empty() ? "" : "Host: " + host + "\r\n";
    const std::string body = "{\"api\":\"TARN.Test.Probe\",\"version\":1,\"method\":\"identity\"}";
    return {
        "GET / " + version + "\r\n" + hostLine + "\r\n",
        "GET /session " + version + "\r\n" + hostLine + "Cookie: " + cookie + "\r\n\r\n",
        "POST /webapi/entry " + version + "\r\n" + hostLine + "Cookie: " + cookie + "\r\nX-Tarn-Token: " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
    };
  }

  tarntest::TempDir dir_;
  std::string marker_ = dir_ / "probe-ran";
  tarntest::ServeHost host_;
  std::string port_;
};

TEST_F(ServeHostNames, AnotherSitesNameIsRefusedBeforeTheLoginThePageAndTheApi) {
  // The one-time login address, opened under another name, stays unused.
  const std::string login = "GET " + host_.loginPath() + " HTTP/1.1\r\nHost: evil.example:" + port_ + "\r\n\r\n";
  const HttpResponse refusedLogin = HttpExchange(host_.port(), login);
  EXPECT_EQ(refusedLogin.status, 421) << refusedLogin.body;
  EXPECT_EQ(ErrorCode(refusedLogin), 9026);
  EXPECT_EQ(refusedLogin.headers.count("set-cookie"), 0u);
  tarntest::WebClient client(host_.port());
  ASSERT_EQ(client.OpenLogin(host_.loginPath()).status, 200) << "the login address was not used up";

  const std::vector<std::string> foreign = {
      "evil.example:" + port_,
      "localhost.evil.example:" + port_,
      "evil.example",
      "127.0.0.1:" + std::to_string(host_.port() + 1),
      "localhost:80",
      "[::2]:" + port_,
      "a\"b",
  };
  for (const std::string& host : foreign) {
    for (const std::string& request : Requests(host, client.cookie, client.token)) {
      SCOPED_TRACE(request);
      const HttpResponse reply = HttpExchange(host_.port(), request);
      EXPECT_EQ(reply.status, 421) << reply.body;
      EXPECT_EQ(ErrorCode(reply), 9026);
    }
  }
  EXPECT_NE(access(marker_.c_str(), F_OK), 0) << "no module ran for a foreign Host";

  std::vector<std::string> own = {"",
                                  "127.0.0.1:" + port_,
                                  "127.0.0.1",
                                  "localhost:" + port_,
                                  "LOCALHOST.:" + port_,
                                  "[::1]:" + port_,
                                  "files.example.org:" + port_};
  if (!TarnNetHostName().empty()) own.push_back(TarnNetHostName() + ":" + port_);
  for (const std::string& host : own) {
    for (const std::string& request : Requests(host, client.cookie, client.token)) {
      SCOPED_TRACE(request);
      EXPECT_EQ(HttpExchange(host_.port(), request).status, 200);
    }
  }
  // curl as it is usually run, by address and by name.
  for (const char* base : {"http://127.0.0.1:", "http://localhost:"}) {
    const tarntest::RunResult curl = tarntest::Run(
        {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", std::string(base) + port_ + "/"});
    EXPECT_EQ(curl.out, "200") << base << curl.err;
  }
}

TEST(ServeHostNamesSetting, AnEntryThatIsNeitherANameNorAnAddressIsRefusedAtStart) {
  tarntest::TempDir dir;
  tarntest::ServeHost host;
  EXPECT_FALSE(host.Start(tarntest::WriteTestConfig(dir, "mode = single-user\nport = 0\nhost_names = nas, a/b\n")));
  EXPECT_NE(host.Output().find("host_names: a/b is neither a host name nor an address"), std::string::npos)
      << host.Output();
}

}  // namespace
