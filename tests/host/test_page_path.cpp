// The page's pure decisions: which file a path names, If-None-Match, and
// whether a request comes from the host's own page.
#include "page_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the page's decisions on tables of inputs, with no server and no files on disk. PageFileFor
// turns a request path into a relative file name or refuses it, EtagMatches reads an If-None-Match
// list, FromOwnPage weighs the browser's headers against the host, and PageContentType looks at
// the extension. The functions don't feed one another here; each row stands alone, and its input
// is printed on failure.
TEST(PagePath, NamesAFileBeneathTheFolderOrNone) {
  struct Case {
    std::string path;
    bool served;
    std::string relative;
  };
  // Escapes are judged by what they decode to: %20 becomes a space and %2e%2e is refused like two
  // plain dots, while + stays a plus sign.
  const std::vector<Case> cases = {
      {"/", true, "index.html"},
      {"/app.js", true, "app.js"},
      {"/sub/a%20b.css", true, "sub/a b.css"},
      {"/%C3%A9.txt", true, "\xC3\xA9.txt"},
      {"/a+b.js", true, "a+b.js"},
      {"", false, ""},
      {"app.js", false, ""},
      {"/..", false, ""},
      {"/./app.js", false, ""},
      {"/sub/../app.js", false, ""},
      {"/%2e%2e/x", false, ""},
      {"/%2E./x", false, ""},
      {"/.env", false, ""},
      {"/sub/.git/HEAD", false, ""},
      {"/a%2fb", false, ""},
      {"/a%00b", false, ""},
      {"/a%0ab", false, ""},
      {"/a%7fb", false, ""},
      {"/%", false, ""},
      {"/%4", false, ""},
      {"/%g1", false, ""},
      {"/sub/", false, ""},
      {"//app.js", false, ""},
  };
  for (const Case& c : cases) {
    std::string relative;
    EXPECT_EQ(PageFileFor(c.path, &relative), c.served) << c.path;
    // On a refusal the out-parameter is not compared, so callers can't rely on what it holds then.
    if (c.served) {
      EXPECT_EQ(relative, c.relative) << c.path;
    }
  }
}

TEST(PagePath, IfNoneMatchNamesTheTag) {
  const std::string tag = "\"abc\"";
  struct Case {
    std::string header;
    bool matches;
  };
  // The quotes belong to the tag, so a bare abc does not match; a W/ prefix is ignored and one hit
  // in a list is enough.
  const std::vector<Case> cases = {
      {"\"abc\"", true},   {"W/\"abc\"", true}, {" \"x\" ,\"abc\" ", true}, {"*", true}, {"", false},
      {"\"abcd\"", false}, {"abc", false},      {"\"x\", W/\"y\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EtagMatches(c.header, tag), c.matches) << c.header;
}

TEST(PagePath, OnlyTheOwnPageOrAClientWithoutBrowserHeadersPasses) {
  struct Case {
    std::string site, origin, host;
    bool tls, passes;
  };
  const std::vector<Case> cases = {
      {"", "", "h:1", false, true},
      {"same-origin", "", "h:1", false, true},
      {"same-origin", "http://h:1", "h:1", false, true},
      {"", "http://h:1", "h:1", false, true},
      {"same-origin", "https://h:1", "h:1", true, true},
      {"same-origin", "http://h:1", "h:1", true, false},
      {"same-origin", "https://h:1", "h:1", false, false},
      {"same-site", "", "h:1", false, false},
      {"cross-site", "", "h:1", false, false},
      {"none", "", "h:1", false, false},
      {"", "http://h:2", "h:1", false, false},
      {"", "null", "h:1", false, false},
      {"", "http://h:1", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromOwnPage(c.site, c.origin, c.host, c.tls), c.passes) << c.site << " " << c.origin << " " << c.host;
  }
}

TEST(PagePath, ContentTypesFollowTheExtension) {
  EXPECT_EQ(PageContentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(PageContentType("a/B.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(PageContentType("font.woff2"), "font/woff2");
  // The dot here belongs to the folder, so the file has no extension and gets the fallback type.
  EXPECT_EQ(PageContentType("dir.v2/readme"), "application/octet-stream");
  EXPECT_EQ(PageContentType("archive.tar.gz"), "application/octet-stream");
}

}  // namespace
