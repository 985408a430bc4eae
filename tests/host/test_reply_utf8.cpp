// A reply of `tarn-webapi call` is valid UTF-8 even when the request named
// an API or a method in bytes that are not.
#include "tarn/strings.h"
#include "tarn/users.h"
#include "test_support.h"

namespace {

TEST(ReplyUtf8, AnUnknownNameIsEchoedEscaped) {
  tarntest::TempDir dir;
  const std::string config = tarntest::WriteTestConfig(dir);
  const std::string self = TarnProcessUserName();
  if (self.empty()) GTEST_SKIP() << "no user name";
  struct {
    std::vector<std::string> request;
    int code;
    std::string escaped;
  } cases[] = {
      {{"TARN.No\xff.Such", "1", "get"}, 9001, "TARN.No\\xff.Such"},
      {{"TARN.Ondel.Property.Mtime", "1", "g\xc3t"}, 9003, "g\\xc3t"},
  };
  for (const auto& c : cases) {
    const tarntest::CallResult r = tarntest::Call(config, self, c.request);
    EXPECT_TRUE(TarnIsValidUtf8(r.out)) << r.out;
    EXPECT_EQ(r.reply["error"]["code"].asInt(), c.code) << r.out;
    EXPECT_NE(r.reply["error"]["detail"]["reason"].asString().find(c.escaped), std::string::npos) << r.out;
  }
}

}  // namespace
