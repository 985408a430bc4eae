// SHA-256 (known digests) and the constant-time comparison of secrets.
#include "secret_hash.h"
#include "test_support.h"

namespace {

// Checks Sha256Hex against known digests, from empty input to a million bytes, and SameSecret on
// equal, differing and shorter strings.
TEST(SecretHash, KnownDigestsAndComparisons) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Prints the size, not the text, because the last case would print a million letters.
  for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.text), c.digest) << c.text.size() << " bytes";

  EXPECT_TRUE(SameSecret("secret", "secret"));
  EXPECT_TRUE(SameSecret("", ""));
  EXPECT_FALSE(SameSecret("secret", "secreT"));
  EXPECT_FALSE(SameSecret("secret", "secre"));
}

}  // namespace
