// A question answered in a short-lived child: the answer comes back whole,
// and nothing the question did stays in the caller.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tarn/supervise.h"
#include "test_support.h"

namespace {

int gTouched = 0;

TEST(TarnProcAnswerApart, ReturnsTheWholeAnswerAndKeepsTheQuestionsEffectsInTheChild) {
  // Larger than a pipe's buffer: the caller must read while the child writes.
  const std::string big(300000, 'x');
  std::string answer = "stale";
  ASSERT_TRUE(TarnProcAnswerApart(
      [&] {
        gTouched = 1;
        return big + std::to_string(getpid());
      },
      &answer));
  EXPECT_EQ(answer.substr(0, big.size()), big);
  EXPECT_NE(answer.substr(big.size()), std::to_string(getpid())) << "answered by another process";
  EXPECT_EQ(gTouched, 0);

  ASSERT_TRUE(TarnProcAnswerApart([] { return std::string(); }, &answer));
  EXPECT_EQ(answer, "");
}

TEST(TarnProcAnswerApart, AChildThatDoesNotEndNormallyIsAFailure) {
  std::string answer;
  errno = 0;
  EXPECT_FALSE(TarnProcAnswerApart(
      []() -> std::string {
        _exit(3);
      },
      &answer));
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(TarnProcAnswerApart(
      []() -> std::string {
        kill(getpid(), SIGKILL);
        return "never";
      },
      &answer));
}

TEST(TarnProcAnswerApart, WorksWhenTheCallerIgnoresSigchldAndLeavesThatAsItWas) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &before), 0);
  std::string answer;
  const bool answered = TarnProcAnswerApart([] { return std::string("yes"); }, &answer);
  struct sigaction after {};
  sigaction(SIGCHLD, &before, &after);
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer, "yes");
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

}  // namespace
