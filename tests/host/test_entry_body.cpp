// Decoding the body of POST /webapi/entry, and reading the session cookie.
#include "entry_body.h"
#include "http_reply.h"
#include "login_backoff.h"
#include "test_support.h"

namespace {

// Checks how a request body becomes a RequestSpec, and the small parsers and the login delay
// around it. DecodeEntryBody takes the body kind that BodyKindOf reads from a content type, fills
// the spec, and on refusal returns false with a reason. JSON values keep their types, while form
// values arrive as text and their names are noted in textFields.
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

  // The spec is reused, so the JSON body's values must give way. The files field decodes to ["/a
  // b"], the plus sign becoming a space, and stays text rather than an array.
  ASSERT_TRUE(DecodeEntryBody(BodyKind::kForm, "api=A&version=2&method=set&recur=true&files=%5B%22%2Fa+b%22%5D", &spec,
                              &reason))
      << reason;
  EXPECT_EQ(spec.version, 2);
  EXPECT_EQ(spec.params["recur"], "true");
  EXPECT_EQ(spec.params["files"], "[\"/a b\"]");
  EXPECT_EQ(spec.textFields, (std::set<std::string>{"files", "recur"}));
}

// A number must be whole and positive, so 0, 1.5 and 1x all fail, as do a cut or non-hex percent
// escape, a repeated field and an empty method. The last row would decode as a form, so only its
// kind refuses it.
TEST(EntryBody, MalformedBodiesAreRefused) {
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

TEST(EntryBody, ABodyTooDeepForTheReaderSaysSo) {
  const std::string head = R"({"api":"A","version":1,"method":"get","x":)";
  // n levels below the body's own, innermost inner.
  auto nested = [&](int n, const char* open, const std::string& inner, const char* close) {
    std::string text = head;
    for (int i = 0; i < n; ++i) text += open;
    text += inner;
    for (int i = 0; i < n; ++i) text += close;
    return text + "}";
  };
  const std::string tooDeep = "the body's JSON is nested deeper than 1000 levels";
  const std::string notObject = "the body is not a JSON object";
  const struct {
    const char* label;
    std::string body;
    std::string reason;  // "" when the body is taken
  } cases[] = {
      {"arrays, a number at level 1000", nested(998, "[", "1", "]"), ""},
      {"arrays, a number at level 1001", nested(999, "[", "1", "]"), tooDeep},
      {"arrays, an empty one at level 1000", nested(998, "[", "[]", "]"), ""},
      {"arrays, an empty one at level 1001", nested(999, "[", "[]", "]"), tooDeep},
      {"objects, a string at level 1001", nested(999, R"({"k":)", R"("v")", "}"), tooDeep},
      {"objects, keys are no level", nested(998, R"({"k":)", R"("v")", "}"), ""},
      {"brackets in strings count nothing", head + "\"" + std::string(2000, '[') + "\"", notObject},
      {"escaped quotes stay in the string", head + R"("\"[[[")" + std::string(2000, '[') + "}", tooDeep},
  };
  // The last two rows tell strings from structure. 2000 brackets inside a string leave only the
  // missing closing brace to complain of. If an escaped quote ended its string, the next quote
  // would open another and hide the 2000 real brackets.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RequestSpec spec;
    std::string reason;
    EXPECT_EQ(DecodeEntryBody(BodyKind::kJson, c.body, &spec, &reason), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(EntryBody, ContentTypesAndCookies) {
  EXPECT_EQ(BodyKindOf("application/json; charset=utf-8"), BodyKind::kJson);
  EXPECT_EQ(BodyKindOf("Application/X-WWW-Form-Urlencoded"), BodyKind::kForm);
  EXPECT_EQ(BodyKindOf("text/plain"), BodyKind::kUnsupported);
  EXPECT_EQ(BodyKindOf(""), BodyKind::kUnsupported);

  EXPECT_EQ(CookieValue("a=1; tarn_session=abc; b=2", "tarn_session"), "abc");
  // The name must match whole: neither a longer name that starts with it nor one that ends with it
  // counts.
  EXPECT_EQ(CookieValue("tarn_session_x=abc; xtarn_session=def", "tarn_session"), "");
  EXPECT_EQ(CookieValue("", "tarn_session"), "");
}

TEST(LoginDelay, DoublesWithEachFailureUpToThirtyTwoTimesTheFirst) {
  EXPECT_EQ(LoginFailureDelayMs(500, 1), 500);
  EXPECT_EQ(LoginFailureDelayMs(500, 2), 1000);
  EXPECT_EQ(LoginFailureDelayMs(500, 6), 16000);
  // Doubling stops at 500 * 32 = 16000; 59 doublings would overflow 64 bits.
  EXPECT_EQ(LoginFailureDelayMs(500, 60), 16000);
}

}  // namespace
