#include "server/take_proof.hpp"

#include <gtest/gtest.h>

#include <random>

#include "crypto/base64.hpp"
#include "crypto/take_token.hpp"
#include "test_support/random_bytes.hpp"

namespace glimra::server {
namespace {

std::string text(std::string_view bytes) {
  return crypto::EncodeBase64(bytes, crypto::Base64Alphabet::kUrlSafe);
}

TEST(TakeProof, ATakeProofIsTheDigestOfAWellFormedTokenOnly) {
  const std::string token = std::string(43, 'A') + "=";
  EXPECT_EQ(TakeProof(std::nullopt), "");
  std::string proof = TakeProof(token);
  EXPECT_EQ(proof.size(), 32u);
  // A token that is not in form proves nothing, yet is not taken for "no token" either.
  for (std::string_view bad : {std::string_view("x"), std::string_view(""),
                               std::string_view(token).substr(0, 43)}) {
    std::string nothing = TakeProof(bad);
    EXPECT_FALSE(nothing.empty()) << bad;
    EXPECT_NE(nothing.size(), 32u) << bad;
  }
}

// With a key token, the proof is the first half of the key token's digest and the first half of
// the token's, in that order; without one it is what it always was.
TEST(TakeProof, AKeyTokenMakesTheProofOfTwoHalves) {
  std::mt19937 generator(7);
  const std::string key_token = RandomBytes(32, generator);
  const std::string token = RandomBytes(32, generator);
  const std::string key_digest = crypto::Sha256(key_token).value();
  const std::string digest = crypto::Sha256(token).value();

  Result<std::string> proof = ReadTakeProof(text(token), text(key_token));
  ASSERT_TRUE(proof.ok()) << proof.error().Message;
  EXPECT_EQ(proof.value(), key_digest.substr(0, 16) + digest.substr(0, 16));
  // The order of the headers' roles matters.
  Result<std::string> swapped = ReadTakeProof(text(key_token), text(token));
  ASSERT_TRUE(swapped.ok());
  EXPECT_NE(swapped.value(), proof.value());

  Result<std::string> plain = ReadTakeProof(text(token), std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), digest);
  Result<std::string> none = ReadTakeProof(std::nullopt, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), "");
  // Without a key token, a token not in form is still no reason to refuse the request: it proves
  // nothing.
  Result<std::string> unreadable = ReadTakeProof(std::string_view("x"), std::nullopt);
  ASSERT_TRUE(unreadable.ok());
  EXPECT_EQ(unreadable.value(), TakeProof("x"));
}

TEST(TakeProof, AKeyTokenOrATokenBesideItNotInFormIsRefused) {
  const std::string good = text(std::string(32, 'g'));
  const std::string unpadded = good.substr(0, 43);
  const std::string standard_alphabet = std::string(42, 'A') + "+=";
  const std::string too_long = text(std::string(33, 'g'));
  struct Case {
    const char* Name;
    std::optional<std::string_view> Token;
    std::optional<std::string_view> KeyToken;
    const char* Message;  // Null: accepted.
  };
  const char* kKeyTokenRefused = "X-Glimra-Key-Token must be 44 characters of padded base64url";
  const char* kTokenRefused =
      "X-Glimra-Token must be 44 characters of padded base64url beside X-Glimra-Key-Token";
  const Case cases[] = {
      {"both in form", good, good, nullptr},
      {"key token empty", good, "", kKeyTokenRefused},
      {"key token unpadded", good, unpadded, kKeyTokenRefused},
      {"key token of the standard alphabet", good, standard_alphabet, kKeyTokenRefused},
      {"key token of 33 bytes", good, too_long, kKeyTokenRefused},
      {"key token not in form, no token", std::nullopt, "x", kKeyTokenRefused},
      {"no token beside the key token", std::nullopt, good, kTokenRefused},
      {"token empty", "", good, kTokenRefused},
      {"token unpadded", unpadded, good, kTokenRefused},
      {"token of 33 bytes", too_long, good, kTokenRefused},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Result<std::string> proof = ReadTakeProof(test.Token, test.KeyToken);
    if (test.Message == nullptr) {
      ASSERT_TRUE(proof.ok()) << proof.error().Message;
      EXPECT_EQ(proof.value().size(), 32u);
      continue;
    }
    ASSERT_FALSE(proof.ok());
    EXPECT_EQ(proof.error().Kind, ErrorKind::kInvalidInput);
    EXPECT_EQ(proof.error().Message, test.Message);
  }
}

}  // namespace
}  // namespace glimra::server
