#include "crypto/take_token.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/base64.hpp"

namespace glimra::crypto {
namespace {

std::string urlText(std::string_view bytes) { return EncodeBase64(bytes, Base64Alphabet::kUrlSafe); }

// The token and verifier of a fixed key, computed independently from RFC 5869 with Python's hmac
// and hashlib; the web page derives the same pair, so these values are the protocol.
TEST(TakeToken, MatchesTheDocumentedDerivation) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  Result<std::string> token = DeriveTakeToken(key);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(urlText(token.value()), "zwpmWYpvFC4zJ8_fKYf8XKrbxjsFNOZ3HbSwLk35MZw=");
  Result<std::string> verifier = Sha256(token.value());
  ASSERT_TRUE(verifier.ok());
  EXPECT_EQ(urlText(verifier.value()), "QVIbQBz4BRtcbgOvxUKqGDdYdFHRtsdC_c0Jp3YNHOg=");
}

TEST(TakeToken, DiffersForKeysThatDifferInOneBit) {
  std::string key(32, '\x5a');
  std::string other = key;
  other[31] = static_cast<char>(other[31] ^ 1);
  Result<std::string> a = DeriveTakeToken(key);
  Result<std::string> b = DeriveTakeToken(other);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().size(), kTakeTokenSize);
  EXPECT_NE(a.value(), b.value());
  // Nor is the token the key itself.
  EXPECT_NE(a.value(), key);
}

TEST(TakeToken, DecodesOnlyPaddedUrlSafeTextOfThirtyTwoBytes) {
  struct Case {
    std::string Text;
    bool Accepted;
  };
  std::string good = urlText(std::string(32, '\xff'));
  const Case cases[] = {
      {good, true},
      {"", false},
      {good.substr(0, 43), false},                              // padding missing
      {urlText(std::string(31, 'a')), false},                   // 31 bytes
      {urlText(std::string(33, 'a')), false},                   // 33 bytes
      {EncodeBase64(std::string(32, '\xff'), Base64Alphabet::kStandard), false},  // "+" and "/"
      {good.substr(0, 20) + " " + good.substr(21), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeTokenText(c.Text).ok(), c.Accepted) << c.Text;
  }
}

}  // namespace
}  // namespace glimra::crypto
