// Replies and log lines are valid UTF-8 whatever bytes the input carried.
#include <stdlib.h>

#include <thread>

#include "tarn/json_text.h"
#include "tarn/log.h"
#include "tarn/strings.h"
#include "test_support.h"

namespace {

// Passes broken UTF-8 to the JSON reply writer and to the logger and compares the exact bytes that
// come out. Reply cases sit in one table run by one loop, while the log tests point TARN_LOG_FILE
// at a temporary file and read its lines back. That variable belongs to the whole process, so both
// log tests unset it again.
Json::Value Object(const std::string& key, const Json::Value& value) {
  Json::Value object(Json::objectValue);
  object[key] = value;
  return object;
}

TEST(TarnJsonReplyText, EscapesStringsAndNamesThatAreNotValidUtf8AndNothingElse) {
  Json::Value nested(Json::arrayValue);
  nested.append("ok");
  nested.append(Object("path", "/a/\xff"));
  // Expected texts are escaped twice: the byte ff becomes the text \xff, whose backslash JSON then
  // doubles. A backslash turns into \x5c only when its string is invalid, so it cannot be mistaken
  // for the start of an escape.
  struct {
    const char* what;
    Json::Value value;
    std::string text;
  } cases[] = {
      {"valid UTF-8 as it is", Object("name", "caf\xc3\xa9 \xe2\x82\xac"), "{\"name\":\"caf\xc3\xa9 \xe2\x82\xac\"}"},
      {"a backslash in valid text stays JSON's", Object("owner", "DOM\\u"), "{\"owner\":\"DOM\\\\u\"}"},
      {"a stray byte", Object("reason", "no API a\xff"), "{\"reason\":\"no API a\\\\xff\"}"},
      {"a cut sequence", Json::Value("x\xc3"), "\"x\\\\xc3\""},
      {"an overlong slash", Json::Value("\xc0\xaf"), "\"\\\\xc0\\\\xaf\""},
      {"a surrogate", Json::Value("\xed\xa0\x80"), "\"\\\\xed\\\\xa0\\\\x80\""},
      {"the rest of an invalid string, unambiguously", Json::Value("\\\xff"), "\"\\\\x5c\\\\xff\""},
      {"a member name", Object("k\xfe", 1), "{\"k\\\\xfe\":1}"},
      {"deep in an array", nested, "[\"ok\",{\"path\":\"/a/\\\\xff\"}]"},
  };
  for (const auto& c : cases) {
    const std::string text = TarnJsonReplyText(c.value);
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_TRUE(TarnIsValidUtf8(text)) << c.what;
  }
  // Records keep their bytes.
  EXPECT_EQ(TarnJsonCompact(Json::Value("a\xff")), "\"a\xff\"");
}

TEST(TarnLog, LinesAreValidUtf8) {
  tarntest::TempDir dir;
  const std::string capture = dir / "log";
  setenv("TARN_LOG_FILE", capture.c_str(), 1);
  // The bytes c3 a9 form a valid character and stay, while the lone ff and c3 are escaped.
  // Escaping the newline keeps one message on one line.
  TarnLog(LOG_ERR, "unknown %s in %s", "a\xff\xc3", "/caf\xc3\xa9\\\n");
  unsetenv("TARN_LOG_FILE");
  EXPECT_EQ(tarntest::ReadLines(capture), std::vector<std::string>{"unknown a\\xff\\xc3 in /caf\xc3\xa9\\x5c\\x0a"});
}

// A worker with a descriptor table of its own keeps its lines until a thread
// of the process's table writes them, in the order they were logged.
TEST(TarnLog, AThreadThatKeepsItsLinesLeavesThemToTheWriteOfKeptLines) {
  tarntest::TempDir dir;
  const std::string capture = dir / "log";
  setenv("TARN_LOG_FILE", capture.c_str(), 1);
  std::thread worker([] {
    TarnLogKeepInThisThread();
    TarnLog(LOG_ERR, "first %d", 1);
    TarnLog(LOG_ERR, "second");
  });
  // Joining first makes sure both worker lines were logged before the direct one, so the file's
  // order comes from keeping them.
  worker.join();
  TarnLog(LOG_ERR, "written at once");
  EXPECT_EQ(tarntest::ReadLines(capture), std::vector<std::string>{"written at once"});
  TarnLogWriteKept();
  // The second call must add nothing, as kept lines are written once.
  TarnLogWriteKept();
  unsetenv("TARN_LOG_FILE");
  EXPECT_EQ(tarntest::ReadLines(capture), (std::vector<std::string>{"written at once", "first 1", "second"}));
}

}  // namespace
