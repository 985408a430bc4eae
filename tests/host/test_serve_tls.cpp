// HTTPS over loopback (TLS switched on in the test configuration): curl with
// the host's certificate as its only trust, GnuTLS's client for what must be
// refused, the host's own certificate kept and renewed, configured ones
// checked at start, and a request process that has switched to a user
// finding nothing of the key.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_harness.h"
#include "test_support.h"

namespace {

using tarntest::HttpResponse;

// Tests that need either tool ask this first and skip without it. The paths are the fixed ones the
// helpers below run.
bool HaveGnutlsTools() { return access("/usr/bin/gnutls-cli", X_OK) == 0 && access("/usr/bin/certtool", X_OK) == 0; }

// The number after prefix in text, or 0.
int PortAfter(const std::string& text, const std::string& prefix) {
  // atoi stops at the first character that is not a digit, so whatever follows the port in the
  // text does no harm.
  const size_t at = text.find(prefix);
  return at == std::string::npos ? 0 : atoi(text.c_str() + at + prefix.size());
}

// Gives the rest of the line after the first place where the prefix occurs, or an empty string.
// The prefix may itself hold a line break, as the one for the printed fingerprint does. If no line
// break follows, substr runs to the end of the text.
std::string LineAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  const size_t start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

// The certificate's SHA-256 fingerprint as certtool prints it, in our form.
std::string CerttoolFingerprint(const std::string& certificate) {
  // The first "sha256:" line of certtool's output is the certificate's fingerprint; a later one
  // belongs to the public key. The 64 digits become 32 upper-case pairs joined by 31 colons, 95
  // characters in all: "ab12" would give "AB:12". If the tool fails, the result is empty.
  const tarntest::RunResult run = tarntest::Run({"/usr/bin/certtool", "-i", "--infile", certificate});
  std::string hex = LineAfter(run.out, "\tsha256:");
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(toupper(hex[i]));
    out += static_cast<char>(toupper(hex[i + 1]));
  }
  return out;
}

// One TLS client handshake with GnuTLS's client and a priority string: true
// when it completed.
bool HandshakeCompletes(int port, const std::string& priority, std::string* output) {
  // With --insecure the client does not judge the certificate, so the outcome depends on protocol
  // version and cipher suite. The client's text decides and not its exit status, which can also
  // reflect what happens after the handshake.
  const tarntest::RunResult run = tarntest::Run(
      {"/usr/bin/gnutls-cli", "--insecure", "--priority", priority, "-p", std::to_string(port), "127.0.0.1"});
  *output = run.out + run.err;
  return output->find("Handshake was completed") != std::string::npos;
}

// A certificate and key made by certtool, with a template.
void MakeCertificate(const tarntest::TempDir& dir, const std::string& name, const std::string& dates) {
  // The caller's lines set the validity, either as a number of days or as fixed dates. The ASSERT
  // macros leave just this helper when they fail, so the calling test goes on.
  tarntest::WriteFile(
      dir / (name + ".cfg"),
      "cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\ntls_www_server\nsigning_key\n" + dates);
  ASSERT_EQ(tarntest::Run(
                {"/usr/bin/certtool", "--generate-privkey", "--key-type", "ecdsa", "--outfile", dir / (name + ".key")})
                .exitCode,
            0);
  // The host refuses a configured key that every user can read, so the mode must not depend on the
  // umask or on certtool.
  chmod((dir / (name + ".key")).c_str(), 0600);
  ASSERT_EQ(tarntest::Run({"/usr/bin/certtool", "--generate-self-signed", "--load-privkey", dir / (name + ".key"),
                           "--template", dir / (name + ".cfg"), "--outfile", dir / (name + ".pem")})
                .exitCode,
            0);
}

// The host runs in single-user mode, so these tests need neither root nor test accounts. Ports are
// chosen at start (port and redirect_port are 0), so they have to be taken from the host
// afterwards.
class ServeTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = tarntest::WriteTestConfig(dir_,
                                                         "mode = single-user\nport = 0\ntls = on\nredirect_port = 0\n"
                                                         "host_names = nas.example\n");
    config_ = config;
    ASSERT_TRUE(host_.Start(config)) << host_.Output();
    // The printed start text is the source of the login address, the fingerprint and the redirect
    // port, so it is kept for the tests and for their failure messages.
    output_ = host_.Output();
    // Stays 0 when the host printed no such line, which the redirect tests check before they
    // connect.
    redirectPort_ = PortAfter(output_, "plain HTTP on http://127.0.0.1:");
    certificate_ = dir_ / "state/tls/certificate.pem";
  }

  // curl over HTTPS with the host's certificate as its only trust anchor.
  HttpResponse Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    // The one jar is both read and written, so the cookie from the login goes along with later
    // calls in the same test. With -i the headers come before the body, as ParseHttpResponse needs
    // them.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "20", "--cacert",
                                     certificate_,    "-b",  jar_, "-c",         jar_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // curl checks the name as well as the trust, so the host's certificate must cover 127.0.0.1.
    argv.push_back("https://127.0.0.1:" + std::to_string(host_.port()) + path);
    const tarntest::RunResult run = tarntest::Run(argv);
    HttpResponse response = tarntest::ParseHttpResponse(run.out);
    // Without a parsed reply, curl's own error text takes the place of the body, so a failed
    // assertion shows why the connection failed.
    if (response.status == 0) response.body = run.err;
    return response;
  }

  // Must come before jar_, which is built from it. Members are destroyed in reverse order, so the
  // host goes before the directory it works in.
  tarntest::TempDir dir_;
  std::string config_;
  std::string jar_ = dir_ / "cookies";
  tarntest::ServeHost host_;
  std::string output_;
  std::string certificate_;
  int redirectPort_ = 0;
};

// One pass through the whole path over verified HTTPS: the one-time login address sets the cookie
// in the jar and returns the token, an API call sends both, and then the page and its script are
// fetched.
TEST_F(ServeTls, LoginTheApiAndThePageOverHttpsWithTheHostsOwnCertificate) {
  EXPECT_NE(output_.find("https://127.0.0.1:" + std::to_string(host_.port()) + "/login?token="), std::string::npos)
      << "the printed login address is https://: " << output_;
  HttpResponse login = Curl(host_.loginPath());
  ASSERT_EQ(login.status, 200) << login.body << output_;
  EXPECT_NE(login.headers["set-cookie"].find("; Secure"), std::string::npos) << login.headers["set-cookie"];
  // The value is 365 days in seconds: 365 times 86400.
  EXPECT_EQ(login.headers["strict-transport-security"], "max-age=31536000");
  const std::string token = login.json["data"]["token"].asString();
  ASSERT_FALSE(token.empty());

  const std::string body =
      "{\"api\":\"TARN.Ondel.Property.Mtime\",\"version\":1,\"method\":\"get\",\"file\":\"" + dir_.path() + "\"}";
  // The cookie comes from the jar, but the token has to be sent by hand in its header.
  const HttpResponse entry = Curl(
      "/webapi/entry", {"-H", "Content-Type: application/json", "-H", "X-Tarn-Token: " + token, "--data-binary", body});
  ASSERT_EQ(entry.status, 200) << entry.body;
  EXPECT_TRUE(entry.json["success"].asBool()) << entry.body;

  HttpResponse page = Curl("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(page.headers["strict-transport-security"], "max-age=31536000");
  const HttpResponse script = Curl("/app.js");
  EXPECT_EQ(script.status, 200);

  // The key is private to the host's user, its folder too.
  struct stat key {};
  struct stat folder {};
  ASSERT_EQ(stat((dir_ / "state/tls/key.pem").c_str(), &key), 0);
  ASSERT_EQ(stat((dir_ / "state/tls").c_str(), &folder), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(key.st_uid, geteuid());
}

TEST_F(ServeTls, TheFingerprintAtStartIsTheCertificatesAndTheCommandPrintsIt) {
  if (!HaveGnutlsTools()) GTEST_SKIP() << "needs gnutls-bin";
  const std::string printed = LineAfter(output_, "SHA-256 fingerprint:\n  ");
  // A SHA-256 fingerprint has 32 bytes: 64 digits and 31 colons make 95. The size is checked first
  // so that two empty strings cannot pass as equal.
  ASSERT_EQ(printed.size(), 95u) << output_;
  EXPECT_EQ(printed, CerttoolFingerprint(certificate_));
  // The command is given just the configuration, and must find the certificate through it and
  // print the same value as the running host.
  const tarntest::RunResult command = tarntest::Run({TARN_WEBAPI_BIN, "tls-fingerprint", "--config", config_});
  EXPECT_EQ(command.exitCode, 0) << command.err;
  EXPECT_EQ(command.out, "SHA-256 " + printed + "  " + certificate_ + "\n");
}

TEST_F(ServeTls, PlainHttpOnEitherPortGetsOnlyARedirectToHttps) {
  ASSERT_GT(redirectPort_, 0) << output_;
  const std::string https = "https://nas.example:" + std::to_string(host_.port());
  struct Case {
    int port;
    std::string request;
    std::string location;
  };
  // A login sent in the clear must not be carried out: the reply may set no cookie and may not
  // contain the "success" field of an API answer.
  const std::string login = "{\"api\":\"TARN.API.Auth\",\"version\":1,\"method\":\"login\"}";
  const std::vector<Case> cases = {
      {host_.port(), "GET /app.js?v=2 HTTP/1.1\r\nHost: nas.example:" + std::to_string(host_.port()) + "\r\n\r\n",
       https + "/app.js?v=2"},
      {redirectPort_, "GET / HTTP/1.1\r\nHost: nas.example\r\n\r\n", https + "/"},
      {redirectPort_,
       "POST /webapi/entry HTTP/1.1\r\nHost: nas.example\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(login.size()) + "\r\n\r\n" + login,
       https + "/webapi/entry"},
      // Without a Host (HTTP/1.0), the address the client reached.
      {redirectPort_, "GET / HTTP/1.0\r\n\r\n", "https://127.0.0.1:" + std::to_string(host_.port()) + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpResponse reply = tarntest::HttpExchange(c.port, c.request);
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.headers["location"], c.location);
    EXPECT_EQ(reply.headers.count("set-cookie"), 0u);
    EXPECT_EQ(reply.body.find("success"), std::string::npos) << reply.body;
  }
}

// A redirect repeats the name from the Host header, so it is given just for names the host knows.
// Anything else gets 421 and no Location.
TEST_F(ServeTls, PlainHttpUnderAnotherSitesNameGetsNoRedirect) {
  ASSERT_GT(redirectPort_, 0) << output_;
  for (int port : {redirectPort_, host_.port()}) {
    // The second value has the configured name but a port one above the one connected to, which
    // shows that the port is compared too.
    for (const std::string& host : {std::string("evil.example"), "nas.example:" + std::to_string(port + 1)}) {
      SCOPED_TRACE(host);
      HttpResponse reply = tarntest::HttpExchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      EXPECT_EQ(reply.status, 421) << reply.body;
      EXPECT_EQ(reply.json["error"]["code"].asInt(), 9026);
      EXPECT_EQ(reply.headers.count("location"), 0u);
    }
  }
}

TEST_F(ServeTls, OldProtocolVersionsAndWeakSuitesAreRefused) {
  if (!HaveGnutlsTools()) GTEST_SKIP() << "needs gnutls-bin";
  struct Case {
    const char* priority;
    bool completes;
  };
  // Each priority string takes GnuTLS's normal set, removes all versions and adds one back, and
  // some then narrow the ciphers or the key exchange. The first three cases must succeed; they
  // show that the client works and that a failure further down comes from what was offered.
  const Case cases[] = {
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3", true},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM", true},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305", true},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.0", false},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.1", false},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC", false},  // no AEAD
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+RSA", false},                           // no forward secrecy
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+3DES-CBC:+ARCFOUR-128", false},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(HandshakeCompletes(host_.port(), c.priority, &output), c.completes) << c.priority << "\n" << output;
  }
}

TEST_F(ServeTls, ASecondConnectionResumesTheSessionWithATicket) {
  if (!HaveGnutlsTools()) GTEST_SKIP() << "needs gnutls-bin";
  // The two versions are tried apart because they deliver tickets differently: TLS 1.2 inside the
  // handshake, TLS 1.3 after it.
  for (const char* version : {"NORMAL:-VERS-ALL:+VERS-TLS1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}) {
    const tarntest::RunResult run = tarntest::Run({"/usr/bin/gnutls-cli", "--insecure", "--resume", "--priority",
                                                   version, "-p", std::to_string(host_.port()), "127.0.0.1"});
    EXPECT_NE(run.out.find("This is a resumed session"), std::string::npos) << version << "\n" << run.out << run.err;
  }
}

TEST_F(ServeTls, AClientsRenegotiationIsRefused) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs the openssl client";
  // s_client renegotiates when its input says R.
  const tarntest::RunResult run = tarntest::Run(
      {"/bin/sh", "-c",
       "(echo R; sleep 2) | /usr/bin/openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(host_.port()) +
           " 2>&1"});
  // Shows that the client really asked; without it a missing request would look like some other
  // failure.
  ASSERT_NE(run.out.find("RENEGOTIATING"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("alert no renegotiation"), std::string::npos) << run.out;
}

// What certtool says of a certificate file.
struct CertificateFacts {
  std::string fingerprint;  // in our form
  std::string publicKeyId;  // SHA-256 of the public key
  // Seconds since 1970 in UTC, or 0 when the date could not be read. Tests compare it with time().
  long long notAfter = 0;
};

// Runs certtool once here and once more in CerttoolFingerprint. A field that cannot be read stays
// empty or 0, so a test that compares two of them should first check that one has a value.
CertificateFacts FactsOf(const std::string& certificate) {
  const tarntest::RunResult run = tarntest::Run({"/usr/bin/certtool", "-i", "--infile", certificate});
  CertificateFacts facts;
  facts.fingerprint = CerttoolFingerprint(certificate);
  // The output has two "sha256:" lines, and LineAfter takes the first it meets. Cutting the text
  // at the "Public Key ID:" heading makes that the key's and not the certificate's.
  const size_t keyId = run.out.find("Public Key ID:");
  if (keyId != std::string::npos) facts.publicKeyId = LineAfter(run.out.substr(keyId), "\tsha256:");
  tm parts{};
  const std::string date = LineAfter(run.out, "Not After: ");
  // timegm reads the parts as UTC, as certtool prints them; mktime would shift the result by the
  // local time zone.
  if (strptime(date.c_str(), "%a %b %d %H:%M:%S UTC %Y", &parts) != nullptr) facts.notAfter = timegm(&parts);
  return facts;
}

// Read from what the host printed and not from the certificate file, so tests can set one against
// the other.
std::string Fingerprint(tarntest::ServeHost* host) { return LineAfter(host->Output(), "SHA-256 fingerprint:\n  "); }

// Three starts share one directory. The second must find and keep what the first made; the third
// finds a certificate with ten days left and must replace it while keeping its key.
TEST(ServeTlsCertificate, TheOwnCertificateIsKeptAcrossStartsAndRenewedNearItsEnd) {
  if (!HaveGnutlsTools()) GTEST_SKIP() << "needs gnutls-bin";
  tarntest::TempDir dir;
  const std::string config = tarntest::WriteTestConfig(dir, "mode = single-user\nport = 0\ntls = on\n");
  std::string first;
  {
    // The block ends this host before the next one starts on the same state directory.
    tarntest::ServeHost host;
    ASSERT_TRUE(host.Start(config)) << host.Output();
    first = Fingerprint(&host);
    ASSERT_FALSE(first.empty());
  }
  {
    tarntest::ServeHost host;
    ASSERT_TRUE(host.Start(config)) << host.Output();
    EXPECT_EQ(Fingerprint(&host), first) << "the certificate of the first start is kept";
  }
  // One that ends in ten days, put where the host keeps its own.
  MakeCertificate(dir, "near", "expiration_days = 10\n");
  // Both files are exchanged, since MakeCertificate made a new key and the pair has to match. This
  // must happen while no host runs.
  ASSERT_EQ(rename((dir / "near.pem").c_str(), (dir / "state/tls/certificate.pem").c_str()), 0);
  ASSERT_EQ(rename((dir / "near.key").c_str(), (dir / "state/tls/key.pem").c_str()), 0);
  // Read before the start, because the renewal writes over this file.
  const CertificateFacts near = FactsOf(dir / "state/tls/certificate.pem");
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  const std::string renewed = Fingerprint(&host);
  // Differing from both earlier fingerprints rules out that the host kept the short one or brought
  // back the first.
  EXPECT_NE(renewed, near.fingerprint);
  EXPECT_NE(renewed, first);
  const CertificateFacts facts = FactsOf(dir / "state/tls/certificate.pem");
  EXPECT_EQ(renewed, facts.fingerprint);
  EXPECT_EQ(facts.publicKeyId, near.publicKeyId) << "renewed for the same key";
  // The renewed certificate runs for 365 days, which is 31,536,000 s; two days either way are
  // allowed.
  EXPECT_NEAR(static_cast<double>(facts.notAfter - time(nullptr)), 365.0 * 86400, 2 * 86400);
  const tarntest::RunResult info =
      tarntest::Run({"/usr/bin/certtool", "-i", "--infile", dir / "state/tls/certificate.pem"});
  EXPECT_NE(info.out.find("ECDSA"), std::string::npos);
  EXPECT_NE(info.out.find("SECP256R1"), std::string::npos);
}

// One request over HTTPS that trusts whatever certificate the host serves
// (the trust anchor is the file being replaced), with the certificate it was
// served written to servedFile. The reply's status, 0 for none.
int RequestNoting(int port, const std::string& servedFile) {
  // The body is thrown away, so the output is just the status line followed by the certificates in
  // PEM form. -k is needed because the file that would be the trust anchor changes during the
  // tests.
  const tarntest::RunResult run =
      tarntest::Run({"/usr/bin/curl", "-sS", "-k", "-o", "/dev/null", "--max-time", "20", "-w",
                     "%{http_code}\n%{certs}", "https://127.0.0.1:" + std::to_string(port) + "/favicon.svg"});
  const size_t begin = run.out.find("-----BEGIN CERTIFICATE-----");
  const std::string endMark = "-----END CERTIFICATE-----";
  // The first certificate in the output is the host's own. If no begin mark was found, this search
  // starts past the end and finds nothing either, so both are tested together below.
  const size_t end = run.out.find(endMark, begin);
  if (begin == std::string::npos || end == std::string::npos) return 0;
  // The end mark's own length is added so that the written PEM block is whole. A failed request
  // leaves the file of the request before it in place, so callers must look at the status before
  // they read it.
  tarntest::WriteFile(servedFile, run.out.substr(begin, end + endMark.size() - begin) + "\n");
  // The output starts with the status, and atoi stops at the line break after it: "200" followed
  // by a certificate gives 200.
  return atoi(run.out.c_str());
}

// The host is watched from outside during the change: requests go on without a pause while its
// once-a-second check finds the short certificate, renews it and starts to serve the new one.
TEST(ServeTlsCertificate, TheOwnCertificateIsRenewedWhileTheHostRunsWithTheSameKeyAndNoFailedRequest) {
  if (!HaveGnutlsTools()) GTEST_SKIP() << "needs gnutls-bin";
  tarntest::TempDir dir;
  const std::string config =
      tarntest::WriteTestConfig(dir, "mode = single-user\nport = 0\ntls = on\ntls_renew_check = 1\n");
  const std::string log = dir / "host.log";
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config, {"TARN_LOG_FILE=" + log})) << host.Output();
  const std::string certificate = dir / "state/tls/certificate.pem";
  const std::string key = dir / "state/tls/key.pem";
  if (access(key.c_str(), R_OK) != 0) GTEST_SKIP() << "certtool must read the host's key: run as its user or root";
  const CertificateFacts first = FactsOf(certificate);
  // An empty ID would make the comparisons of keys below pass without meaning anything.
  ASSERT_FALSE(first.publicKeyId.empty());

  // One for the same key that ends in ten days, put in place as a renewal
  // would: the host is to renew it within its check interval.
  tarntest::WriteFile(dir / "near.cfg",
                      "cn = localhost\ndns_name = localhost\ntls_www_server\nsigning_key\n"
                      "expiration_days = 10\n");
  // Signed with the host's own key, so that replacing the certificate alone still leaves a
  // matching pair; a new key would make the swap below two steps, with a mismatch between them.
  ASSERT_EQ(tarntest::Run({"/usr/bin/certtool", "--generate-self-signed", "--load-privkey", key, "--template",
                           dir / "near.cfg", "--outfile", dir / "near.pem"})
                .exitCode,
            0);
  const CertificateFacts near = FactsOf(dir / "near.pem");
  ASSERT_EQ(near.publicKeyId, first.publicKeyId);
  // rename replaces the file in one step, so the host reads either the old certificate or the new
  // one in full, not a part.
  ASSERT_EQ(rename((dir / "near.pem").c_str(), certificate.c_str()), 0);

  // Requests one after another through the switch: every one succeeds, and
  // within a few seconds the host serves a certificate that ends in a year.
  const long long start = time(nullptr);
  int requests = 0;
  int failed = 0;
  int afterRenewal = 0;
  CertificateFacts served;
  // Ends after five requests served with the renewed certificate, or after 20 s so that a host
  // that does not renew cannot hang the test.
  while (time(nullptr) < start + 20 && afterRenewal < 5) {
    const int status = RequestNoting(host.port(), dir / "served.pem");
    ++requests;
    // Must come before served.pem is read, since after a failed request that file may still hold
    // the certificate of an earlier one.
    if (status != 200) {
      ++failed;
      continue;
    }
    served = FactsOf(dir / "served.pem");
    // The certificate with ten days left may be served for a moment before the renewal, so it is
    // excluded as well as the first.
    if (served.fingerprint != first.fingerprint && served.fingerprint != near.fingerprint) ++afterRenewal;
  }
  EXPECT_EQ(failed, 0) << "of " << requests << " requests";
  ASSERT_EQ(afterRenewal, 5) << "the host still serves " << served.fingerprint << " after " << requests
                             << " requests; log:\n"
                             << tarntest::ReadFile(log);
  // Stricter than the loop's limit of 20 s: with a check each second, a renewal that takes longer
  // than this is too slow even if it comes.
  EXPECT_LE(time(nullptr) - start, 10) << "renewed only after " << requests << " requests";
  EXPECT_EQ(served.publicKeyId, first.publicKeyId) << "a renewal keeps the key";
  EXPECT_NEAR(static_cast<double>(served.notAfter - start), 365.0 * 86400, 2 * 86400);
  EXPECT_EQ(served.fingerprint, CerttoolFingerprint(certificate)) << "what is served is the file";

  const std::string logged = tarntest::ReadFile(log);
  EXPECT_NE(logged.find("renewed the TLS certificate"), std::string::npos) << logged;
  EXPECT_NE(logged.find("SHA-256 " + served.fingerprint), std::string::npos) << logged;
  // The command reads the renewed file, so it must agree with the running host and not with the
  // fingerprint printed at its start.
  const tarntest::RunResult command = tarntest::Run({TARN_WEBAPI_BIN, "tls-fingerprint", "--config", config});
  EXPECT_EQ(command.out, "SHA-256 " + served.fingerprint + "  " + certificate + "\n") << command.err;
}

TEST(ServeTlsCertificate, TheFirstConnectionAfterTheFileChangedIsServedTheNewOne) {
  // Each acceptor has a request process forked ahead, with the chain loaded
  // when it was forked; the connection that finds the file changed must not
  // go to it.
  if (!HaveGnutlsTools()) GTEST_SKIP() << "needs gnutls-bin";
  tarntest::TempDir dir;
  const std::string config = tarntest::WriteTestConfig(dir, "mode = single-user\nport = 0\ntls = on\n");
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  const std::string certificate = dir / "state/tls/certificate.pem";
  const std::string key = dir / "state/tls/key.pem";
  if (access(key.c_str(), R_OK) != 0) GTEST_SKIP() << "certtool must read the host's key: run as its user or root";
  const CertificateFacts first = FactsOf(certificate);
  // Far from its end, so the host keeps it rather than renewing it.
  tarntest::WriteFile(dir / "other.cfg",
                      "cn = localhost\ndns_name = localhost\ntls_www_server\nsigning_key\nexpiration_days = 300\n");
  // Made with the host's key, so that the certificate can be exchanged while the key file stays as
  // it is.
  ASSERT_EQ(tarntest::Run({"/usr/bin/certtool", "--generate-self-signed", "--load-privkey", key, "--template",
                           dir / "other.cfg", "--outfile", dir / "other.pem"})
                .exitCode,
            0);
  // Sets the starting point: before the change, the first certificate is what connections get.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(RequestNoting(host.port(), dir / "served.pem"), 200);
    EXPECT_EQ(FactsOf(dir / "served.pem").fingerprint, first.fingerprint);
  }
  // Taken before the rename, after which other.pem no longer exists under this name.
  const std::string replaced = CerttoolFingerprint(dir / "other.pem");
  ASSERT_EQ(rename((dir / "other.pem").c_str(), certificate.c_str()), 0);
  // An acceptor looks at the file at most once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(RequestNoting(host.port(), dir / "served.pem"), 200);
    EXPECT_EQ(FactsOf(dir / "served.pem").fingerprint, replaced) << "connection " << round + 1 << " after the change";
  }
}

// The values lie around the range of 1 to 604800 s, which is seven days: 0 and -5 are below it and
// 604801 is one above. "1h" is not a plain number, and 86400.5 lies inside the range but is not a
// whole number of seconds.
TEST(ServeTlsCertificate, ARenewalCheckIntervalOutOfRangeIsRefusedAtStart) {
  tarntest::TempDir dir;
  for (const char* value : {"0", "-5", "604801", "1h", "86400.5"}) {
    SCOPED_TRACE(value);
    const std::string config = tarntest::WriteTestConfig(
        dir, std::string("mode = single-user\nport = 0\ntls = on\ntls_renew_check = ") + value + "\n");
    tarntest::ServeHost host;
    EXPECT_FALSE(host.Start(config));
    // The message must repeat the value as it was written, so that the person who set it can find
    // it.
    EXPECT_NE(host.Output().find("tls_renew_check = " + std::string(value) + ": expected seconds from 1 to 604800"),
              std::string::npos)
        << host.Output();
  }
}

// Ten days left is what makes the host renew a certificate of its own. Here the paths are
// configured, so it may warn but must neither write to the file nor make another.
TEST(ServeTlsCertificate, AConfiguredCertificateNearItsEndIsLeftAloneWhileTheHostRuns) {
  if (!HaveGnutlsTools()) GTEST_SKIP() << "needs gnutls-bin";
  tarntest::TempDir dir;
  MakeCertificate(dir, "near", "expiration_days = 10\n");
  const std::string before = tarntest::ReadFile(dir / "near.pem");
  // The path operator binds tighter than +, so each dir / "name" is joined first and then added to
  // the text.
  const std::string config = tarntest::WriteTestConfig(
      dir, "mode = single-user\nport = 0\ntls = on\ntls_renew_check = 1\ntls_certificate = " + dir / "near.pem" +
               "\ntls_key = " + dir / "near.key" + "\n");
  const std::string log = dir / "host.log";
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config, {"TARN_LOG_FILE=" + log})) << host.Output();
  sleep(3);  // three checks
  EXPECT_EQ(RequestNoting(host.port(), dir / "served.pem"), 200);
  EXPECT_EQ(CerttoolFingerprint(dir / "served.pem"), CerttoolFingerprint(dir / "near.pem"));
  // Compared byte for byte, which would also show a rewrite that kept the same fingerprint.
  EXPECT_EQ(tarntest::ReadFile(dir / "near.pem"), before);
  EXPECT_EQ(access((dir / "state/tls/certificate.pem").c_str(), F_OK), -1) << "no own certificate is made";
  // Warned of, once a day however often it is looked at.
  const std::string logged = tarntest::ReadFile(log);
  const std::string warning = "the configured TLS certificate " + dir / "near.pem";
  const size_t at = logged.find(warning);
  EXPECT_NE(at, std::string::npos) << logged;
  // The second search starts one character after the first match, so it finds any repeat; three
  // checks must have left a single warning.
  EXPECT_EQ(logged.find(warning, at + 1), std::string::npos) << logged;
}

// Each pair differs from a usable one in a single way, so the message can be tied to its cause.
// The good pair is started at the end to show that the rest of the configuration is not what was
// refused.
TEST(ServeTlsCertificate, AConfiguredCertificateThatCannotServeIsRefusedAtStart) {
  if (!HaveGnutlsTools()) GTEST_SKIP() << "needs gnutls-bin";
  tarntest::TempDir dir;
  MakeCertificate(dir, "good", "expiration_days = 30\n");
  MakeCertificate(dir, "other", "expiration_days = 30\n");
  MakeCertificate(dir, "expired",
                  "activation_date = \"2020-01-01 00:00:00\"\nexpiration_date = \"2021-01-01 00:00:00\"\n");
  MakeCertificate(dir, "future",
                  "activation_date = \"2999-01-01 00:00:00\"\nexpiration_date = \"2999-12-01 00:00:00\"\n");
  // A copy of the matching key, so its mode is the one thing that sets this case apart from the
  // good pair.
  ASSERT_EQ(tarntest::Run({"/bin/cp", dir / "good.key", dir / "open.key"}).exitCode, 0);
  chmod((dir / "open.key").c_str(), 0644);
  struct Case {
    std::string certificate, key, says;
  };
  const std::vector<Case> cases = {
      {"expired.pem", "expired.key", "expired on 2021-01-01"},
      {"future.pem", "future.key", "is not valid before 2999-01-01"},
      {"good.pem", "other.key", "is not the key of the certificate"},
      {"good.pem", "open.key", "must not be readable by every user"},
      {"good.pem", "missing.key", "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + " with " + c.key);
    const std::string config = tarntest::WriteTestConfig(
        dir, "mode = single-user\nport = 0\ntls = on\ntls_certificate = " + dir / c.certificate +
                 "\ntls_key = " + dir / c.key + "\n");
    tarntest::ServeHost host;
    EXPECT_FALSE(host.Start(config));
    // The setting is named in the message even in the cases where the key is what is refused.
    EXPECT_NE(host.Output().find("tls_certificate: "), std::string::npos) << host.Output();
    EXPECT_NE(host.Output().find(c.says), std::string::npos) << host.Output();
  }
  const std::string config =
      tarntest::WriteTestConfig(dir, "mode = single-user\nport = 0\ntls = on\ntls_certificate = " + dir / "good.pem" +
                                         "\ntls_key = " + dir / "good.key" + "\n");
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  EXPECT_EQ(Fingerprint(&host), CerttoolFingerprint(dir / "good.pem"));
}

// The bytes after "private key:" in certtool's description of a key file:
// the ECDSA private scalar.
std::string PrivateScalarHex(const std::string& keyFile) {
  const tarntest::RunResult run = tarntest::Run({"/usr/bin/certtool", "-k", "--infile", keyFile});
  const size_t start = run.out.find("private key:\n");
  if (start == std::string::npos) return "";
  std::string hex;
  // 13 is the length of "private key:" with its line break. Digits are gathered up to the first
  // blank line, and the colons, spaces and single line breaks between them are skipped.
  for (size_t i = start + 13; i < run.out.size() && !(run.out[i] == '\n' && run.out[i + 1] == '\n'); ++i) {
    if (isxdigit(static_cast<unsigned char>(run.out[i]))) hex += run.out[i];
  }
  // certtool puts a zero byte in front when the number's top bit is set. Dropping it brings 66
  // digits back to the 64 of a 32-byte number, which is how the bytes are searched for.
  if (hex.size() == 66 && hex.compare(0, 2, "00") == 0) hex.erase(0, 2);
  return hex;
}

// The loop variable is unsigned, so a byte of 0x80 or more cannot give a negative index. The byte
// 0x2f becomes "2f".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A pattern for the probe: its bytes XOR a random mask, and the mask.
Json::Value Masked(const std::string& bytes) {
  std::string mask(bytes.size(), '\0');
  std::string masked(bytes.size(), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The mask byte lies between 1 and 255 and is never 0, so each masked byte differs from the
    // original: 0x41 with mask 0x0f becomes 0x4e. The request itself then holds no copy of the
    // pattern, which the scan would otherwise find in the memory of the very process that reads
    // the request.
    mask[i] = static_cast<char>(1 + rand() % 255);
    masked[i] = static_cast<char>(bytes[i] ^ mask[i]);
  }
  Json::Value pattern;
  pattern["masked"] = Hex(masked);
  pattern["mask"] = Hex(mask);
  return pattern;
}

// The reverse of Hex. An odd last digit is dropped, an empty text gives empty bytes, and std::stoi
// throws if a pair does not start with a digit of base 16.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A module method runs the scan inside a request process that has already switched to the user,
// and reports what it could open and how often each pattern was found. The test then opens up the
// key socket's permissions for a moment, to see that the key process also checks who is asking.
TEST(ServeTlsSystem, ASwitchedRequestProcessCanNeitherReadTheKeyNorFindItInItsMemory) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's allocator reserves gigabytes that the scan would read
  // page by page; the plain build runs this test.
  GTEST_SKIP() << "the memory scan is for the build without AddressSanitizer";
#endif
  tarntest::TestUser alice;
  if (!tarntest::IsRoot() || !tarntest::FindUser(tarntest::kAlice, &alice) || !HaveGnutlsTools()) {
    GTEST_SKIP() << "needs root, the test accounts and gnutls-bin";
  }
  tarntest::TempDir dir;
  // Has to be the password SetTestPassword sets, since the login below is made with it.
  const char kPassword[] = "tarn-T-pass-1";
  ASSERT_TRUE(tarntest::SetTestPassword({tarntest::kAlice}));
  const std::string config =
      tarntest::WriteTestConfig(dir, "mode = system\nport = 0\ntls = on\nmodule_dir = " TARN_TEST_MODULE_DIR "\n" +
                                         tarntest::WriteOwnPamService(dir.path()));
  tarntest::ServeHost host;
  ASSERT_TRUE(host.Start(config)) << host.Output();
  const std::string keyFile = dir / "state/tls/key.pem";
  const std::string keySocket = dir / "state/tls/key.socket";
  const std::string url = "https://127.0.0.1:" + std::to_string(host.port()) + "/webapi/entry";
  const std::string jar = dir / "cookies";
  // Both the login and the probe go through this. The jar carries the cookie from one to the next,
  // and the token header is left out while there is no token yet.
  auto post = [&](const std::string& body, const std::string& token) {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "-i",
                                     "--max-time",
                                     "20",
                                     "--cacert",
                                     dir / "state/tls/certificate.pem",
                                     "-b",
                                     jar,
                                     "-c",
                                     jar,
                                     "-H",
                                     "Content-Type: application/json",
                                     "--data-binary",
                                     body};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "X-Tarn-Token: " + token});
    argv.push_back(url);
    return tarntest::ParseHttpResponse(tarntest::Run(argv).out);
  };
  const HttpResponse login = post(std::string("{\"api\":\"TARN.API.Auth\",\"version\":1,\"method\":\"login\",") +
                                      "\"account\":\"" + alice.name + "\",\"passwd\":\"" + kPassword + "\"}",
                                  "");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.json["data"]["token"].asString();

  // The key's private scalar and the first line of its file's text; and, to
  // show that the scan finds what is there, the API's name, which the
  // request process holds.
  const std::string scalar = FromHex(PrivateScalarHex(keyFile));
  // Fails when the key could not be read or has another length; a search for a wrong or empty
  // pattern would find nothing and prove nothing.
  ASSERT_EQ(scalar.size(), 32u);
  const std::string pem = tarntest::ReadFile(keyFile);
  // Skips the BEGIN line, which is the same in each key file, and takes the first line of the
  // encoded key. At 40 characters or more it cannot turn up in memory by chance.
  const size_t bodyStart = pem.find('\n') + 1;
  const std::string pemLine = pem.substr(bodyStart, pem.find('\n', bodyStart) - bodyStart);
  ASSERT_GE(pemLine.size(), 40u);
  srand(static_cast<unsigned>(getpid()));
  Json::Value request;
  request["api"] = "TARN.Test.KeyProbe";
  request["version"] = 1;
  request["method"] = "scan";
  request["keyFile"] = keyFile;
  request["keySocket"] = keySocket;
  // The order matters: the counts come back in "found" under the same positions, 0 for the number,
  // 1 for the file's text and 2 for the API's name.
  request["patterns"].append(Masked(scalar));
  request["patterns"].append(Masked(pemLine));
  request["patterns"].append(Masked("TARN.Test.KeyProbe"));
  Json::StreamWriterBuilder writer;
  const HttpResponse scan = post(Json::writeString(writer, request), token);
  ASSERT_EQ(scan.status, 200) << scan.body;
  const Json::Value& data = scan.json["data"];
  ASSERT_TRUE(scan.json["success"].asBool()) << scan.body;
  EXPECT_EQ(data["euid"].asUInt(), alice.uid) << "the probe ran after the switch";
  EXPECT_FALSE(data["keyFileOpened"].asBool());
  // EACCES shows that permissions stopped it; a wrong path would give ENOENT and would also leave
  // the file unopened.
  EXPECT_EQ(data["keyFileErrno"].asInt(), EACCES);
  ASSERT_TRUE(data["memOpened"].asBool()) << scan.body;
  // More than 1 MiB must have been read. Together with the API's name being found, this gives the
  // two zero counts below their meaning.
  EXPECT_GT(data["scannedBytes"].asInt64(), 1 << 20) << scan.body;
  EXPECT_EQ(data["found"][0].asInt(), 0) << "the key's scalar is in the request process's memory: " << scan.body;
  EXPECT_EQ(data["found"][1].asInt(), 0) << "the key file's text is in the request process's memory";
  EXPECT_GT(data["found"][2].asInt(), 0) << "the scan finds what the process does hold";
  EXPECT_EQ(data["keySocketErrno"].asInt(), EACCES) << "the key socket's folder is the host user's alone";
  // The key socket is of the SEQPACKET type, so counting open descriptors of that type shows
  // whether a link to the key process was left open.
  EXPECT_EQ(data["seqpacketDescriptors"].asInt(), 0) << "no channel to the key process outlives the handshake";

  // Were the socket reachable, the key process would still serve only its
  // own user: the switched process connects and is answered nothing, while
  // the same request from root (the host's user here) is answered.
  const std::string folder = dir / "state/tls";
  // 0711 lets other users pass through the folder without listing it. The socket needs 0666
  // because connecting to a Unix socket takes write permission on it.
  ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
  ASSERT_EQ(chmod(keySocket.c_str(), 0666), 0);
  const HttpResponse reached = post(Json::writeString(writer, request), token);
  // Put back before the assertions, so that one that ends the test does not leave the socket open
  // to others.
  chmod(keySocket.c_str(), 0600);
  chmod(folder.c_str(), 0700);
  ASSERT_TRUE(reached.json["success"].asBool()) << reached.body;
  // 0 means that the connection was made this time, so the missing answer below is the key
  // process's own decision and not the file system's.
  EXPECT_EQ(reached.json["data"]["keySocketErrno"].asInt(), 0) << reached.body;
  EXPECT_EQ(reached.json["data"]["keySocketReplyBytes"].asInt(), 0) << "a login user's request was answered";
  // The request is four 32-bit numbers and 32 zero bytes, 48 bytes sent as one message. It prints
  // the length of the answer, which would be 0 if the other side just closed.
  const tarntest::RunResult own = tarntest::Run({"/usr/bin/python3", "-c",
                                                 "import socket, struct, sys\n"
                                                 "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                                                 "s.connect(sys.argv[1])\n"
                                                 "s.send(struct.pack('=4I', 1, 0, 0, 32) + bytes(32))\n"
                                                 "print(len(s.recv(1024)))\n",
                                                 keySocket});
  // An answer here shows that the request is well formed, so the silence towards the switched
  // process was due to its user. If the script fails, its output is empty, atoi gives 0 and the
  // check fails.
  EXPECT_GT(atoi(own.out.c_str()), 0) << own.out << own.err;
}

}  // namespace
