// Every error number the host or a module answers is described in
// docs/api.md and has its sentence in the page's catalogue
// (www/src/messages.ts, key "error.N"): a new code that misses either fails
// here rather than reading as "unknown error" on the page.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_errors.h"
#include "ondel/module_errors.h"

namespace {

std::string ReadRepoFile(const std::string& relative) {
  std::ifstream in(std::string(TARN_TEST_SOURCE_DIR) + "/../" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number as a whole word: not part of a longer number (9001 in 19001)
// or of a dotted one (a version 1.401, a size 401.5); a full stop after it
// ends a sentence.
bool NamesNumber(const std::string& text, int code) {
  const std::string number = std::to_string(code);
  const auto digitAt = [&](size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
  for (size_t at = text.find(number); at != std::string::npos; at = text.find(number, at + 1)) {
    const size_t end = at + number.size();
    const bool joinedBefore = at > 0 && (digitAt(at - 1) || text[at - 1] == '.');
    const bool joinedAfter = digitAt(end) || (end < text.size() && text[end] == '.' && digitAt(end + 1));
    if (!joinedBefore && !joinedAfter) return true;
  }
  return false;
}

bool HasSentence(const std::string& catalogue, int code) {
  return catalogue.find("\"error." + std::to_string(code) + "\":") != std::string::npos;
}

std::vector<int> EveryCode() {
  std::vector<int> codes;
  for (size_t i = 0; i < kHostErrorCount; ++i) codes.push_back(kHostErrorTable[i].code);
  for (size_t i = 0; i < Ondel::kModuleErrorCount; ++i) codes.push_back(Ondel::kModuleErrorTable[i].code);
  return codes;
}

TEST(ErrorCatalogue, TheCheckersFindWholeNumbersAndWholeKeysOnly) {
  const struct {
    const char* text;
    int code;
    bool named;
  } numbers[] = {
      {"Errors: 401 the path", 401, true},
      {"code 466.", 466, true},
      {"(1811)", 1811, true},
      {"| 9026 | 421 |", 9026, true},
      {"19001 and 90011", 9001, false},
      {"version 1.401", 401, false},
      {"401.5 bytes", 401, false},
      {"", 0, false},
      {"0", 0, true},
  };
  for (const auto& c : numbers) EXPECT_EQ(NamesNumber(c.text, c.code), c.named) << c.text << " / " << c.code;

  const struct {
    const char* catalogue;
    int code;
    bool found;
  } keys[] = {
      {R"(  "error.460": "The background change")", 460, true},
      {R"(  "error.4600": "x")", 460, false},
      {R"(  "error.462.full": "x")", 462, false},
      {R"(  "error.46": "x")", 460, false},
  };
  for (const auto& c : keys) EXPECT_EQ(HasSentence(c.catalogue, c.code), c.found) << c.catalogue;
}

TEST(ErrorCatalogue, NoCodeIsListedTwiceOrByBothTheHostAndAModule) {
  std::set<int> seen;
  for (const int code : EveryCode()) EXPECT_TRUE(seen.insert(code).second) << "listed twice: " << code;
  for (size_t i = 0; i < Ondel::kModuleErrorCount; ++i) {
    const Ondel::ModuleErrorRow& row = Ondel::kModuleErrorTable[i];
    EXPECT_NE(std::string(row.meaning), "") << row.code;
    EXPECT_EQ(Ondel::FindModuleError(row.code), &row);
    EXPECT_EQ(FindHostError(row.code), nullptr) << row.code;
  }
}

TEST(ErrorCatalogue, TheApiDocumentNamesEveryCode) {
  const std::string api = ReadRepoFile("docs/api.md");
  ASSERT_NE(api.find("# Web API"), std::string::npos) << "docs/api.md not read";
  for (const int code : EveryCode()) EXPECT_TRUE(NamesNumber(api, code)) << "docs/api.md does not name " << code;
}

TEST(ErrorCatalogue, ThePageHasASentenceForEveryCode) {
  const std::string catalogue = ReadRepoFile("www/src/messages.ts");
  ASSERT_NE(catalogue.find("const en: Record<string, Entry>"), std::string::npos) << "www/src/messages.ts not read";
  for (const int code : EveryCode()) {
    EXPECT_TRUE(HasSentence(catalogue, code)) << "www/src/messages.ts has no \"error." << code << "\"";
  }
}

}  // namespace
