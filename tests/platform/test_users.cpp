// The host's own user, kept by the supervisor for every process it forks:
// it answers only while the real user id is the one it was kept for, so a
// request process that has switched to the login user sees that user.
#include <unistd.h>

#include "tarn/users.h"
#include "test_support.h"

namespace {

TEST(Users, TheKeptProcessUserAnswersOnlyForItsOwnUserId) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  const std::string answers = tarntest::AnswerFromChild([&] {
    const std::string kept = TarnKeepProcessUserName();
    const std::string before = TarnProcessUserName();
    if (setresgid(alice.gid, alice.gid, alice.gid) != 0 || setresuid(alice.uid, alice.uid, alice.uid) != 0) {
      return std::string("no switch");
    }
    return kept + " " + before + " " + TarnProcessUserName();
  });
  EXPECT_EQ(answers, "root root " + alice.name);
}

}  // namespace
