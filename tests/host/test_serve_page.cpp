// The web page over loopback with the real host: its files and their
// headers, what is never served from the page folder, and the browser's
// logins (the single-user button, the password form in system mode, the
// session's token after a reload, logout).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::HttpExchange;
using tarntest::HttpResponse;

// Each test builds a small page folder on disk, starts a real host over it and talks to that host
// with hand-written HTTP requests, so the exact headers a browser would or would not send are
// under the test's control. Request makes the raw text, the fixture's Get and Post fill in the
// port, and Exchange sends it and returns the parsed reply. The host must be running before a
// request is built, because its port is known only then. The login tests also depend on their
// order: the one-time token can be spent once, so refusals are checked before the login that uses
// it.
const char kCsp[] = "default-src 'self'; frame-ancestors 'none'";
const char* const kPassword = tarntest::kTestPassword;

// A reply without an error object gives 0, because a missing member reads as null and null
// converts to 0. A successful reply therefore fails any comparison with a real error code and does
// not throw.
int ErrorCode(const HttpResponse& r) { return r.json["error"]["code"].asInt(); }

// Names are matched exactly as given, so callers write them in lower case, as the map holds them.
// An absent header reads as an empty string, which is how the tests check that no set-cookie was
// sent.
std::string Header(const HttpResponse& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// The headers every reply of the page carries, found or not.
void ExpectPageHeaders(const HttpResponse& r, const std::string& what) {
  // The whole policy is compared, not a part of it, so changing a single directive in the host
  // means changing kCsp too.
  EXPECT_EQ(Header(r, "content-security-policy"), kCsp) << what;
  EXPECT_EQ(Header(r, "x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(Header(r, "referrer-policy"), "no-referrer") << what;
}

// A request as a browser sends it: Host names the port too, so that an
// Origin can be compared with it.
std::string Request(int port, const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}, const std::string& formBody = "") {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& header : headers) raw += header + "\r\n";
  // A POST states its length even when the body is empty, which gives Content-Length: 0. Other
  // methods get neither header here, so a caller who needs a length passes it in headers.
  if (method == "POST") {
    raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(formBody.size()) +
           "\r\n";
  }
  return raw + "\r\n" + formBody;
}

// A page folder with the files a page has, and the things it must never
// serve: a link out, a folder link, a hidden file and folder, a file only
// its owner may read; a secret sits beside the folder.
class PageFolder {
 public:
  // Builds the tree from the outside in, since each folder must exist before a file is written
  // into it. The secret lies one level above www, so a single step up from the page folder reaches
  // it.
  PageFolder() {
    tarntest::WriteFile(dir_ / "secret.txt", "outside the page\n");
    mkdir(www_.c_str(), 0755);
    mkdir((www_ + "/sub").c_str(), 0755);
    mkdir((www_ + "/.git").c_str(), 0755);
    tarntest::WriteFile(www_ + "/index.html", "<!doctype html><title>t</title>\n");
    tarntest::WriteFile(www_ + "/app.js", "console.log(1);\n");
    tarntest::WriteFile(www_ + "/app.css", "body{}\n");
    tarntest::WriteFile(www_ + "/sub/data.json", "{}\n");
    tarntest::WriteFile(www_ + "/sub/logo.svg", "<svg/>\n");
    tarntest::WriteFile(www_ + "/.hidden", "hidden\n");
    tarntest::WriteFile(www_ + "/.git/config", "hidden\n");
    // The single-user host runs as the same user who owns this file and so could open it. The 404
    // expected for it must come from the file's mode, not from a failed read.
    tarntest::WriteFile(www_ + "/private.txt", "owner only\n", 0600);
    // The first two links lead out of the folder, one straight to the secret and one to the folder
    // that holds it. The third stays inside and points at a file that is itself served, so
    // refusing it shows that links are refused as such, not just those that escape.
    symlink((dir_ / "secret.txt").c_str(), (www_ + "/out.txt").c_str());
    symlink(dir_.path().c_str(), (www_ + "/outdir").c_str());
    symlink("app.js", (www_ + "/inner-link.js").c_str());
  }
  const std::string& www() const { return www_; }
  std::string operator/(const std::string& name) const { return www_ + "/" + name; }
  const tarntest::TempDir& dir() const { return dir_; }

 private:
  // Must stay declared before www_, whose initialiser builds its path from it; members are
  // initialised in the order they are declared.
  tarntest::TempDir dir_;
  std::string www_ = dir_ / "www";
};

class ServePage : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which host_.port() then reports, so call this before
  // Get, Post or OwnOrigin. The extra text goes at the end of the config and must bring its own
  // line ends. The log lands beside the page folder, where a test can read it back.
  void StartHost(const std::string& mode, const std::string& extra = "") {
    const std::string config = tarntest::WriteTestConfig(
        page_.dir(), "mode = " + mode + "\nport = 0\nmodule_dir = " TARN_TEST_MODULE_DIR "\nwww_dir = " + page_.www() +
                         "\n" + extra);
    ASSERT_TRUE(host_.Start(config, {"TARN_LOG_FILE=" + page_.dir() / "log"})) << host_.Output();
  }
  HttpResponse Exchange(const std::string& raw) { return HttpExchange(host_.port(), raw); }
  std::string Get(const std::string& target, const std::vector<std::string>& headers = {},
                  const std::string& method = "GET") const {
    return Request(host_.port(), method, target, headers);
  }
  std::string Post(const std::string& target, const std::string& formBody,
                   const std::vector<std::string>& headers = {}) const {
    return Request(host_.port(), "POST", target, headers, formBody);
  }
  std::string OwnOrigin() const { return "http://127.0.0.1:" + std::to_string(host_.port()); }
  // The page's own fetch of GET /session.
  HttpResponse SessionToken(const std::string& cookie, const std::string& origin = "",
                            const std::string& site = "same-origin") {
    // Sec-Fetch-Site is sent on each call, while an empty cookie or origin leaves its header out
    // altogether. That lets a test tell a missing Origin from a wrong one.
    std::vector<std::string> headers = {"Sec-Fetch-Site: " + site};
    if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    return Exchange(Get("/session", headers));
  }
  // The "Log in" button's POST of the one-time token.
  HttpResponse PressLogIn(const std::string& token, const std::string& origin) {
    // Sec-Fetch-Site stays same-origin whatever origin is passed, so a refusal of a foreign origin
    // here rests on the Origin header alone.
    return Exchange(Post("/login", "token=" + token, {"Origin: " + origin, "Sec-Fetch-Site: same-origin"}));
  }
  // Takes everything after "token=", which is 6 characters long: "/login?token=ab12" gives "ab12".
  // The token must be the last parameter, and the path must hold one, so this is for single-user
  // mode; in system mode loginPath() is empty.
  std::string LoginToken() const {
    const std::string& path = host_.loginPath();
    return path.substr(path.find("token=") + 6);
  }

  // Declared before host_ so that it is destroyed after it: the folder with the page, config and
  // log outlasts the host object that uses them.
  PageFolder page_;
  tarntest::ServeHost host_;
};

TEST_F(ServePage, ServesThePageFilesWithTheirTypesAndNothingElse) {
  StartHost("single-user");
  struct Case {
    std::string target;
    int status;
    std::string type;  // of a 200
    std::string file;  // whose content a 200 carries
  };
  // The escapes show that names are judged after decoding: %61 is "a", so /%61pp.js is app.js, and
  // %2e%2e is "..". Likewise /sub%2f..%2f..%2fsecret.txt becomes /sub/../../secret.txt, which
  // climbs from sub to www and then to the folder with the secret. A %00 would end a C string
  // after app.js, so that name must not pass for the shorter one, and %zz is no valid escape at
  // all. Folders get no listing, with or without the final slash.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "index.html"},
      {"/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "app.js"},
      {"/app.css", 200, "text/css; charset=utf-8", "app.css"},
      {"/sub/data.json", 200, "application/json; charset=utf-8", "sub/data.json"},
      {"/sub/logo.svg", 200, "image/svg+xml", "sub/logo.svg"},
      {"/%61pp.js", 200, "text/javascript; charset=utf-8", "app.js"},
      {"/app.js?v=2", 200, "text/javascript; charset=utf-8", "app.js"},
      {"/missing.js", 404, "", ""},
      {"/../secret.txt", 404, "", ""},
      {"/sub/../../secret.txt", 404, "", ""},
      {"/%2e%2e/secret.txt", 404, "", ""},
      {"/sub/%2E%2E/%2e%2e/secret.txt", 404, "", ""},
      {"/sub%2f..%2f..%2fsecret.txt", 404, "", ""},
      {"/out.txt", 404, "", ""},
      {"/outdir/secret.txt", 404, "", ""},
      {"/inner-link.js", 404, "", ""},
      {"/.hidden", 404, "", ""},
      {"/%2ehidden", 404, "", ""},
      {"/.git/config", 404, "", ""},
      {"/private.txt", 404, "", ""},
      {"/sub", 404, "", ""},
      {"/sub/", 404, "", ""},
      {"//app.js", 404, "", ""},
      {"/app.js%00.css", 404, "", ""},
      {"/%zz", 404, "", ""},
  };
  for (const Case& c : cases) {
    const HttpResponse r = Exchange(Get(c.target));
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    ExpectPageHeaders(r, c.target);
    if (c.status == 200) {
      EXPECT_EQ(Header(r, "content-type"), c.type) << c.target;
      EXPECT_EQ(r.body, tarntest::ReadFile(page_ / c.file)) << c.target;
      // no-cache lets the browser keep a copy but makes it ask again before each use, which is
      // what gives the etags of the next test their purpose.
      EXPECT_EQ(Header(r, "cache-control"), "no-cache") << c.target;
    } else {
      // A refused file and a missing one give the same status and code, so the reply does not
      // reveal that a hidden or private file exists.
      EXPECT_EQ(ErrorCode(r), 9018) << c.target;
      EXPECT_EQ(r.body.find("outside the page"), std::string::npos) << c.target;
    }
  }
}

TEST_F(ServePage, EtagsAnswerUnchangedFilesWith304AndHeadSendsNoBody) {
  StartHost("single-user");
  const HttpResponse first = Exchange(Get("/app.js"));
  const std::string etag = Header(first, "etag");
  // The tag's two quotes are part of the header's value, which leaves 32 characters between them.
  // The test stops here on a bad tag because the requests below are built from it.
  ASSERT_EQ(etag.size(), 34u) << etag;
  EXPECT_EQ(etag, Header(Exchange(Get("/app.js")), "etag")) << "the same content, the same tag";
  EXPECT_NE(etag, Header(Exchange(Get("/app.css")), "etag"));

  // The forms If-None-Match may take: the tag itself, its weak form, a list with the tag in second
  // place, and the star that matches whatever exists. A plain comparison of the whole header would
  // pass only the first.
  for (const std::string& match : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
    const HttpResponse r = Exchange(Get("/app.js", {"If-None-Match: " + match}));
    EXPECT_EQ(r.status, 304) << match;
    EXPECT_TRUE(r.body.empty()) << match;
    EXPECT_EQ(Header(r, "etag"), etag) << match;
    ExpectPageHeaders(r, match);
  }
  EXPECT_EQ(Exchange(Get("/app.js", {"If-None-Match: \"other\""})).status, 200);

  const HttpResponse head = Exchange(Get("/app.js", {}, "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD must announce the length a GET would send, here the 16 bytes of "console.log(1);" and its
  // line end, although no body follows.
  EXPECT_EQ(Header(head, "content-length"), std::to_string(first.body.size()));
  EXPECT_EQ(Header(head, "etag"), etag);
  ExpectPageHeaders(head, "HEAD");
  const HttpResponse headMissing = Exchange(Get("/missing.js", {}, "HEAD"));
  EXPECT_EQ(headMissing.status, 404);
  EXPECT_TRUE(headMissing.body.empty()) << headMissing.body;
  ExpectPageHeaders(headMissing, "HEAD of a missing file");

  // The new text is as long as the old, 16 bytes, so a tag made from the size alone would miss the
  // change.
  tarntest::WriteFile(page_ / "app.js", "console.log(2);\n");
  const HttpResponse changed = Exchange(Get("/app.js", {"If-None-Match: " + etag}));
  EXPECT_EQ(changed.status, 200) << "a changed file is sent again";
  EXPECT_EQ(changed.body, "console.log(2);\n");
  EXPECT_NE(Header(changed, "etag"), etag);
}

TEST_F(ServePage, OnlyGetAndHeadReachTheFiles) {
  StartHost("single-user");
  for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    // Goes through Get with another method, not through Post, so that the same target is tried
    // each time; the length is given by hand because Request adds one for POST only.
    const HttpResponse r = Exchange(Get("/app.js", {"Content-Length: 0"}, method));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(ErrorCode(r), 9019) << method;
    EXPECT_EQ(Header(r, "allow"), "GET, HEAD") << method;
    ExpectPageHeaders(r, method);
  }
  // The path is judged before the method: a file that isn't there is a 404 even for a method that
  // would get 405 on an existing one.
  EXPECT_EQ(Exchange(Post("/no-such-file", "")).status, 404);
}

TEST_F(ServePage, TheBuildServesItsOwnCopyOfThePageWithNothingInline) {
  // StartHost isn't used because it always sets www_dir. Without that setting the host falls back
  // to the page installed in the build folder, and that is the one compared below.
  const std::string config =
      tarntest::WriteTestConfig(page_.dir(), "mode = single-user\nport = 0\nmodule_dir = " TARN_TEST_MODULE_DIR "\n");
  ASSERT_TRUE(host_.Start(config, {"TARN_LOG_FILE=" + page_.dir() / "log"})) << host_.Output();
  const std::string www = std::string(TARN_BUILD_DIR) + "/share/tarn/www";
  const HttpResponse index = Exchange(Get("/"));
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(index.body, tarntest::ReadFile(www + "/index.html"));
  // The policy allows no inline script or style: every one is a file.
  EXPECT_EQ(index.body.find("<script>"), std::string::npos);
  // Left open on purpose, so that a style tag with attributes is found as well. The script search
  // above has its closing bracket, since a script tag with a src attribute is allowed.
  EXPECT_EQ(index.body.find("<style"), std::string::npos);
  EXPECT_EQ(index.body.find(" style="), std::string::npos);
  // This finds any space followed by "on", in plain text as well as in attributes, so wording such
  // as "Log on" in index.html fails the test too.
  EXPECT_EQ(index.body.find(" on"), std::string::npos) << "no inline event handlers";
  for (const char* file : {"/app.js", "/app.css"}) {
    // The quotes are part of the search: the page must name each file by exactly this absolute
    // path, with no query or folder added.
    EXPECT_NE(index.body.find(std::string("\"") + file + "\""), std::string::npos) << file;
    EXPECT_EQ(Exchange(Get(file)).status, 200) << file;
  }
}

TEST_F(ServePage, TheLoginAddressShowsAButtonAndOnlyTheButtonUsesTheToken) {
  StartHost("single-user");
  const std::string browserAccept = "Accept: text/html,application/xhtml+xml,*/*;q=0.8";
  // A browser's prefetch, then the user's own opening: neither logs in.
  for (int i = 0; i < 2; ++i) {
    // With an Accept line that names text/html the address answers with index.html. The same
    // address fetched without these headers, as further down, goes through the JSON flow, which
    // does use the token.
    const HttpResponse page = Exchange(Get(host_.loginPath(), {browserAccept, "Sec-Purpose: prefetch"}));
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.body, tarntest::ReadFile(page_ / "index.html"));
    EXPECT_EQ(Header(page, "set-cookie"), "");
    EXPECT_EQ(Header(page, "cache-control"), "no-store") << "no copy of an address with the token";
    ExpectPageHeaders(page, "login page");
  }
  // The token sent is the real one, so only the origin can be the cause of the refusal. It must
  // not be spent by this, or the login below would fail.
  const HttpResponse foreign = PressLogIn(LoginToken(), "http://evil.example");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(ErrorCode(foreign), 9023);

  // Malformed presses are refused and leave the token unused.
  const std::vector<std::string> ownPage = {"Origin: " + OwnOrigin(), "Sec-Fetch-Site: same-origin"};
  struct Malformed {
    std::string raw;
    int status, code;
  };
  // The first case puts the valid token in the address instead of the body and is still refused.
  // The last is written out by hand because Post always declares a form, and here the type has to
  // be JSON; its length of 2 is the body "{}".
  for (const Malformed& m : std::vector<Malformed>{
           {Post("/login?token=" + LoginToken(), "", ownPage), 400, 9012},
           {Post("/login", "other=1", ownPage), 400, 9004},
           {Post("/login", "token=%zz", ownPage), 400, 9013},
           {"POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_.port()) + "\r\nOrigin: " + OwnOrigin() +
                "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
            415, 9022},
       }) {
    const HttpResponse r = Exchange(m.raw);
    EXPECT_EQ(r.status, m.status) << m.raw;
    EXPECT_EQ(ErrorCode(r), m.code) << m.raw;
  }
  const HttpResponse in = PressLogIn(LoginToken(), OwnOrigin());
  ASSERT_EQ(in.status, 200) << in.body;
  // id ends its output with a line end, so one is added to the account before the two are
  // compared.
  EXPECT_EQ(in.json["data"]["account"].asString() + "\n", tarntest::Run({"/usr/bin/id", "-un"}).out)
      << "the user who started the host";
  const std::string setCookie = Header(in, "set-cookie");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  // Keeps the name=value pair before the first semicolon, as a browser sends back that pair and
  // not the attributes after it.
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  const std::string token = in.json["data"]["token"].asString();

  EXPECT_EQ(ErrorCode(PressLogIn(LoginToken(), OwnOrigin())), 9017) << "used once";
  EXPECT_EQ(ErrorCode(Exchange(Get(host_.loginPath()))), 9017) << "the JSON flow finds it used too";

  // The reload: the cookie alone gives the page its token back.
  const HttpResponse reload = SessionToken(cookie, OwnOrigin());
  ASSERT_EQ(reload.status, 200) << reload.body;
  // The reload returns the session's existing token and does not make a new one, so a page that is
  // already open keeps working when a second one loads.
  EXPECT_EQ(reload.json["data"]["token"].asString(), token);
  EXPECT_EQ(reload.json["data"]["account"], in.json["data"]["account"]);
  EXPECT_EQ(Header(reload, "cache-control"), "no-store");
  // The user who started a single-user host administers it.
  EXPECT_EQ(in.json["data"]["admin"], true);
  EXPECT_EQ(reload.json["data"]["admin"], true);
}

TEST_F(ServePage, AnotherSitesFetchOfTheLoginAddressLogsNobodyInAndCurlStillDoes) {
  StartHost("single-user");
  const std::string target = host_.loginPath();
  // The target holds the valid token each time. The second case matters because same-site covers
  // other hosts of the same site, which are not the page itself.
  for (const std::vector<std::string>& foreign : {
           std::vector<std::string>{"Sec-Fetch-Site: cross-site"},
           std::vector<std::string>{"Sec-Fetch-Site: same-site"},
           std::vector<std::string>{"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"},
       }) {
    const HttpResponse r = Exchange(Get(target, foreign));
    EXPECT_EQ(r.status, 403) << foreign[0] << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), 9023);
    EXPECT_EQ(Header(r, "set-cookie"), "");
  }
  // The token is still unused: a client that sends neither header logs in.
  const HttpResponse curl = Exchange(Get(target));
  EXPECT_EQ(curl.status, 200) << curl.body;
  EXPECT_NE(Header(curl, "set-cookie"), "");
}

TEST_F(ServePage, TheSessionTokenGoesOnlyToTheOwnPageWithTheCookie) {
  StartHost("single-user");
  tarntest::WebClient client(host_.port());
  ASSERT_EQ(client.OpenLogin(host_.loginPath()).status, 200) << "the JSON flow of curl still logs in";
  // Without a cookie the answer is 401, not 403, and its detail tells the page which login to
  // offer: "address" here, "password" in system mode.
  const HttpResponse none = SessionToken("", OwnOrigin());
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.json["error"]["detail"]["login"], "address");

  struct Refused {
    std::string origin;
    std::string site;
  };
  // Each request carries a valid cookie, so the headers alone decide. Either one is enough to
  // refuse: a foreign Origin despite same-origin, or a bad Sec-Fetch-Site with no Origin. "null"
  // is what browsers send for a page without an origin of its own, and the https case differs from
  // the real origin in its scheme only.
  for (const Refused& r : std::vector<Refused>{{"http://evil.example", "cross-site"},
                                               {"http://evil.example", "same-origin"},
                                               {"null", "same-origin"},
                                               {"https://127.0.0.1:" + std::to_string(host_.port()), "same-origin"},
                                               {"", "same-site"},
                                               {"", "cross-site"}}) {
    const HttpResponse reply = SessionToken(client.cookie, r.origin, r.site);
    EXPECT_EQ(reply.status, 403) << r.origin << " " << r.site;
    EXPECT_EQ(ErrorCode(reply), 9023) << r.origin << " " << r.site;
    EXPECT_FALSE(reply.json["data"].isMember("token"));
  }
  const HttpResponse own = SessionToken(client.cookie, OwnOrigin());
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json["data"]["token"].asString(), client.token);
  EXPECT_EQ(Exchange(Post("/session", "", {"Cookie: " + client.cookie})).status, 405);

  // The token from the reload acts for the session; logout ends both.
  tarntest::WebClient reloaded(host_.port());
  reloaded.cookie = client.cookie;
  reloaded.token = own.json["data"]["token"].asString();
  EXPECT_EQ(reloaded.Entry("TARN.Test.Probe", "identity").status, 200);
  const HttpResponse out = reloaded.Logout();
  ASSERT_EQ(out.status, 200) << out.body;
  // Max-Age=0 tells the browser to drop its cookie at once.
  EXPECT_NE(Header(out, "set-cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(ErrorCode(SessionToken(client.cookie, OwnOrigin())), 9010);
  EXPECT_EQ(ErrorCode(client.Entry("TARN.Test.Probe", "identity")), 9010);
}

TEST_F(ServePage, SystemModeLogsInThroughThePasswordFormAndStaysLoggedInOnReload) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  ASSERT_TRUE(tarntest::SetTestPassword({alice.name}));
  // The text returned by WriteOwnPamService goes into the config ahead of login_delay, as part of
  // StartHost's extra lines.
  StartHost("system", tarntest::WriteOwnPamService(page_.dir().path()) + "login_delay = 0.2\n");

  EXPECT_EQ(Exchange(Get("/")).status, 200);
  EXPECT_EQ(SessionToken("", OwnOrigin()).json["error"]["detail"]["login"], "password");
  EXPECT_TRUE(host_.loginPath().empty());
  EXPECT_EQ(Exchange(Get("/login?token=00")).status, 404) << "no login address in system mode";

  // What the page's form sends.
  const auto formLogin = [&](const std::string& password) {
    // The password goes into the form body unescaped, so a test password must not contain
    // characters such as &, + or %, which a form reads differently.
    return Exchange(Post("/webapi/entry",
                         "api=TARN.API.Auth&version=1&method=login&account=" + alice.name + "&passwd=" + password,
                         {"Origin: " + OwnOrigin(), "Sec-Fetch-Site: same-origin"}));
  };
  // The same form on a page of another site: refused before the password
  // is checked, and no session.
  for (const std::vector<std::string>& foreign :
       {std::vector<std::string>{"Origin: http://elsewhere.example", "Sec-Fetch-Site: cross-site"},
        std::vector<std::string>{"Origin: http://elsewhere.example"},
        std::vector<std::string>{"Sec-Fetch-Site: same-site"}}) {
    // Uses the right password, so that without the origin check this would log in. The three cases
    // send both headers, Origin alone and Sec-Fetch-Site alone.
    const HttpResponse refused = Exchange(
        Post("/webapi/entry", "api=TARN.API.Auth&version=1&method=login&account=" + alice.name + "&passwd=" + kPassword,
             foreign));
    EXPECT_EQ(ErrorCode(refused), 9023) << foreign[0];
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Header(refused, "set-cookie"), "");
  }
  const HttpResponse wrong = formLogin("not-it");
  EXPECT_EQ(ErrorCode(wrong), 9017);
  // Only a lower bound is checked, so a slow machine cannot make this fail.
  EXPECT_GE(wrong.elapsedMs, 250) << "a refusal is sent login_failure_time after the login came";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the back-off after it
  const HttpResponse in = formLogin(kPassword);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.json["data"]["account"], alice.name);
  const std::string cookie = Header(in, "set-cookie").substr(0, Header(in, "set-cookie").find(';'));

  const HttpResponse reload = SessionToken(cookie, OwnOrigin());
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(reload.json["data"]["account"], alice.name);
  EXPECT_EQ(reload.json["data"]["token"], in.json["data"]["token"]);
  // Read after the failed and the successful logins and the reload, so the search covers what all
  // of them wrote.
  const std::string log = tarntest::ReadFile(page_.dir() / "log");
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(in.json["data"]["token"].asString()), std::string::npos) << "no token in the log";
}

// Every reply that hands out a session says whether its account
// administers: a member of the administrators group does, anyone else
// does not, on the login and on the reload alike.
TEST_F(ServePage, TheSessionSaysWhetherItsAccountAdministers) {
  TARN_REQUIRE_USER(alice, tarntest::kAlice);
  TARN_REQUIRE_USER(admin, tarntest::kAdmin);
  ASSERT_TRUE(tarntest::SetTestPassword({alice.name, admin.name}));
  StartHost("system", tarntest::WriteOwnPamService(page_.dir().path()));
  // Both accounts log in to the same host, one after the other, and each reload uses the cookie of
  // its own login, so an answer kept from the first account would fail for the second.
  for (const auto& [account, administers] : {std::pair{alice.name, false}, std::pair{admin.name, true}}) {
    const HttpResponse in = Exchange(
        Post("/webapi/entry", "api=TARN.API.Auth&version=1&method=login&account=" + account + "&passwd=" + kPassword,
             {"Origin: " + OwnOrigin(), "Sec-Fetch-Site: same-origin"}));
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.json["data"]["admin"], administers) << account;
    const HttpResponse reload =
        SessionToken(Header(in, "set-cookie").substr(0, Header(in, "set-cookie").find(';')), OwnOrigin());
    ASSERT_EQ(reload.status, 200) << reload.body;
    EXPECT_EQ(reload.json["data"]["admin"], administers) << account;
  }
}

}  // namespace
