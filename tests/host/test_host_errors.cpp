// The host's error table: each code's HTTP status, and the bytes of a host
// error's reply on the wire.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host_errors.h"
#include "http_reply.h"

namespace {

// Pins the host's error numbers to their HTTP statuses and the exact bytes of an error reply. A
// Reply's error code goes through HttpStatusFor, and a number that is not the host's gives 200,
// since a module's own failure travels inside a normal reply. The table itself is then walked for
// duplicates, empty texts and lookups.
TEST(HostErrors, EachCodeHasItsStatusAndAModulesNumberIs200) {
  const struct {
    int code;
    int status;
  } cases[] = {
      {9001, 404},
      {9002, 404},
      {9003, 404},
      {9004, 400},
      {9005, 403},
      {9006, 500},
      {9010, 401},
      {9011, 403},
      {9012, 400},
      {9013, 400},
      {9014, 431},
      {9015, 413},
      {9016, 408},
      {9017, 401},
      {9018, 404},
      {9019, 405},
      {9020, 503},
      {9021, 403},
      {9022, 415},
      {9023, 403},
      {9024, 429},
      {9025, 429},
      {9026, 421},
      // Numbers that are not the host's: a module's reply, success or error.
      {0, 200},
      {401, 200},
      {407, 200},
      {9007, 200},
      {9009, 200},
      {9030, 200},
  };
  for (const auto& c : cases) {
    Reply reply;
    reply.error = c.code;
    EXPECT_EQ(HttpStatusFor(reply), c.status) << c.code;
  }
  std::set<int> codes;
  for (size_t i = 0; i < kHostErrorCount; ++i) {
    const HostErrorRow& row = kHostErrorTable[i];
    EXPECT_TRUE(codes.insert(row.code).second) << "listed twice: " << row.code;
    EXPECT_NE(std::string(row.text), "") << row.code;
    EXPECT_EQ(FindHostError(row.code), &row);
  }
  // The cases above name 23 host codes, 9001 to 9006 and 9010 to 9026, so a new error needs a row
  // there and a new count here.
  EXPECT_EQ(codes.size(), 23u) << "every host error, and no other number";
}

TEST(HostErrors, AHostErrorsReplyIsTheSameBytesItAlwaysWas) {
  const struct {
    HostError code;
    const char* reason;
    const char* statusLine;
  } cases[] = {
      {kHostBadToken, "the X-Tarn-Token header is missing or wrong", "HTTP/1.1 403 Forbidden"},
      {kHostHeaderTooLarge, "big", "HTTP/1.1 431 Request Header Fields Too Large"},
      {kHostNoReply, "A b gave no reply", "HTTP/1.1 500 Internal Server Error"},
      {kHostUnknownMethod, "TARN.API.Auth has no method x", "HTTP/1.1 404 Not Found"},
      {kHostForeignHostName, "x", "HTTP/1.1 421 Misdirected Request"},
  };
  for (const auto& c : cases) {
    // The body is built by hand, so a change in key order or spacing fails the test. The reasons
    // are pasted in unescaped and must hold no quotes or backslashes.
    const std::string body = std::string("{\"success\":false,\"error\":{\"code\":") + std::to_string(c.code) +
                             ",\"detail\":{\"reason\":\"" + c.reason + "\"}}}";
    EXPECT_EQ(SerializeHttpReply(HostErrorHttpReply(c.code, c.reason)),
              std::string(c.statusLine) + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) +
                  "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n" + body)
        << c.code;
  }
}

}  // namespace
