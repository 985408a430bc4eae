// Decoding the body of POST /webapi/entry, and reading the session cookie.
#include "entry_body.h"
#include "http_reply.h"
#include "session_store.h"
#include "test_support.h"

namespace {

// Feeds fixed text to the functions that read a request, with no server running. DecodeEntryBody
// fills a RequestSpec from a JSON or form body, or returns false with a reason; the remaining
// tests cover the choice of body kind, the search for a cookie and the wait after failed logins.
TEST(EntryBody, JsonKeepsNativeTypesAndFormFieldsAreText) {
  RequestSpec spec;
  std::string reason;
  ASSERT_TRUE(DecodeEntryBody(
      BodyKind::kJson, R"({"api":"A","version":1,"method":"get","recur":true,"files":["/x"],"n":"1"})", &spec, &reason))
      << reason;
  EXPECT_EQ(spec.api, "A");
  EXPECT_EQ(spec.version, 1);
  EXPECT_EQ(spec.method, "get");
  EXPECT_TRUE(spec.params["recur"].isBool());
  EXPECT_TRUE(spec.params["files"].isArray());
  EXPECT_FALSE(spec.params.isMember("api")) << "api, version and method are not parameters";
  EXPECT_TRUE(spec.textFields.empty());

  // Fills the same spec again, so nothing of the JSON body may remain: recur was a bool and must
  // now be text. In files, %5B, %22 and %2F decode to a bracket, a quote and a slash, and the plus
  // sign to a space.
  ASSERT_TRUE(DecodeEntryBody(BodyKind::kForm, "api=A&version=2&method=set&recur=true&files=%5B%22%2Fa+b%22%5D", &spec,
                              &reason))
      << reason;
  EXPECT_EQ(spec.version, 2);
  EXPECT_EQ(spec.params["recur"], "true");
  EXPECT_EQ(spec.params["files"], "[\"/a b\"]");
  EXPECT_EQ(spec.textFields, (std::set<std::string>{"files", "recur"}));
}

TEST(EntryBody, MalformedBodiesAreRefused) {
  // Numbers must be whole and positive, so 0, 1.5 and "1x" fail. A repeated field is refused, not
  // settled by first or last, and an empty method is refused too.
  const struct {
    BodyKind kind;
    const char* body;
  } cases[] = {
      {BodyKind::kJson, "[1,2]"},
      {BodyKind::kJson, "{\"api\":\"A\",\"version\":1"},
      {BodyKind::kJson, R"({"api":"A","method":"get"})"},
      {BodyKind::kJson, R"({"api":"A","version":0,"method":"get"})"},
      {BodyKind::kJson, R"({"api":"A","version":1.5,"method":"get"})"},
      {BodyKind::kJson, R"({"api":1,"version":1,"method":"get"})"},
      {BodyKind::kForm, "api=A&version=1x&method=get"},
      {BodyKind::kForm, "api=A&version=1&method=get&file=%2"},
      {BodyKind::kForm, "api=A&version=1&method=get&file=%zz"},
      {BodyKind::kForm, "api=A&version=1&method=get&file=a&file=b"},
      {BodyKind::kForm, "api=A&version=1&method="},
      {BodyKind::kUnsupported, "api=A&version=1&method=get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RequestSpec spec;
    std::string reason;
    EXPECT_FALSE(DecodeEntryBody(c.kind, c.body, &spec, &reason));
    EXPECT_FALSE(reason.empty());
  }
}

TEST(EntryBody, ContentTypesAndCookies) {
  EXPECT_EQ(BodyKindOf("application/json; charset=utf-8"), BodyKind::kJson);
  EXPECT_EQ(BodyKindOf("Application/X-WWW-Form-Urlencoded"), BodyKind::kForm);
  EXPECT_EQ(BodyKindOf("text/plain"), BodyKind::kUnsupported);
  EXPECT_EQ(BodyKindOf(""), BodyKind::kUnsupported);

  EXPECT_EQ(CookieValue("a=1; tarn_session=abc; b=2", "tarn_session"), "abc");
  // The name must match in full; a longer name that contains it at either end does not count.
  EXPECT_EQ(CookieValue("tarn_session_x=abc; xtarn_session=def", "tarn_session"), "");
  EXPECT_EQ(CookieValue("", "tarn_session"), "");
}

TEST(LoginDelay, DoublesWithEachFailureUpToThirtyTwoTimesTheFirst) {
  EXPECT_EQ(LoginFailureDelayMs(500, 1), 500);
  EXPECT_EQ(LoginFailureDelayMs(500, 2), 1000);
  // Five doublings: 500 * 32 = 16000, the ceiling.
  EXPECT_EQ(LoginFailureDelayMs(500, 6), 16000);
  // Doubling 500 59 times would overflow 64 bits, so the limit must take effect before the
  // multiplication.
  EXPECT_EQ(LoginFailureDelayMs(500, 60), 16000);
}

}  // namespace
