// A logged platform error names its source file relative to the repository,
// never by the absolute path it had on the build machine.
#include <regex>

#include "ondel/change_request.h"
#include "recording_hooks.h"
#include "tarn/users.h"
#include "test_support.h"

namespace {

TEST(ErrorLocation, ALoggedPlatformErrorNamesTheSourceFileRelatively) {
  tarntest::TempDir dir;
  const std::string log = dir / "log";
  const std::string self = TarnProcessUserName();
  const int status = tarntest::InChild([&] {
    setenv("TARN_LOG_FILE", log.c_str(), 1);
    // An owner no account has: the user lookup fails inside the platform and
    // the change record logs where.
    TARN::APIRequest request("TARN.Ondel.Property", 1, "set",
                             tarntest::ParseJson(R"({"mode":"-1","owner":"tarn-no-such-owner"})"), {},
                             TARN::APIIdentity());
    tarntest::RecordingHooks hooks;
    Ondel::PropertyValue record;
    Ondel::ChangeOwnerRecords owners;
    return Ondel::FillChangeRecord(request, 1, "session", self.c_str(), record, owners, hooks) ? 1 : 0;
  });
  ASSERT_EQ(status, 0);
  const auto lines = tarntest::ReadLines(log);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch location;
  ASSERT_TRUE(std::regex_search(lines[0], location, std::regex(R"(\[0x0600 ([^\]]*):([0-9]+)\]$)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(location[1].str(), std::regex(R"(platform/[a-z_/]+\.cpp)"))) << lines[0];
}

}  // namespace
