#include "crypto/passphrase.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/base64.hpp"
#include "crypto/envelope.hpp"
#include "crypto/random.hpp"

namespace glimra::crypto {
namespace {

std::string hexText(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  for (char byte : bytes) {
    auto value = static_cast<unsigned char>(byte);
    hex.push_back(kDigits[value >> 4]);
    hex.push_back(kDigits[value & 0xf]);
  }
  return hex;
}

std::string countingKey() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// The expected values were computed with the openssl command line, apart from this code:
//   salt: openssl kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt hexkey:K
//           -kdfopt info:"glimra passphrase salt v1" HKDF
//   S:    openssl kdf -keylen 32 -kdfopt pass:P (hexpass: for the UTF-8 one) -kdfopt hexsalt:SALT
//           -kdfopt n:65536 -kdfopt r:8 -kdfopt p:1 -kdfopt maxmem_bytes:75497472 SCRYPT
//   K2:   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:K||S
//           -kdfopt info:"glimra passphrase key v1" HKDF
//   verifier: the take tokens of K and K2 (HKDF with info "glimra take token v1"), each through
//           openssl dgst -sha256, the first 16 bytes of each digest.
// K is the bytes 00 01 ... 1f.
constexpr std::string_view kSalt = "41be9803e0eec85e8b639eeade18be18";
constexpr std::string_view kStretched =
    "fbf3ac00e44f0f04fa1dcb5f1fc8543a2e84c79bf7ba1523594bb79bc6de94b6";
constexpr std::string_view kPassphraseKey =
    "03e8f785110eec281be03c0d9dfc9d507da9eabfe46b3e3c35dbc94e0b7b890d";
constexpr std::string_view kVerifier =
    "41521b401cf8051b5c6e03afc542aa18ccd123444927d073919575a29ac7a3ff";
constexpr std::string_view kUtf8PassphraseKey =
    "1c6b843a8c037edb97c1a2f006aa6df89ba0939023b3ac66bef65ddea7c32488";

TEST(Passphrase, EachStepMatchesAnIndependentComputation) {
  const std::string key = countingKey();
  Result<std::string> salt = PassphraseSalt(key);
  ASSERT_TRUE(salt.ok());
  EXPECT_EQ(hexText(salt.value()), kSalt);
  Result<std::string> stretched = StretchPassphrase("correct horse battery staple", salt.value());
  ASSERT_TRUE(stretched.ok()) << stretched.error().Message;
  EXPECT_EQ(hexText(stretched.value()), kStretched);
  Result<std::string> derived = DerivePassphraseKey(key, "correct horse battery staple");
  ASSERT_TRUE(derived.ok()) << derived.error().Message;
  EXPECT_EQ(hexText(derived.value()), kPassphraseKey);
  Result<std::string> verifier = PassphraseVerifier(key, derived.value());
  ASSERT_TRUE(verifier.ok());
  EXPECT_EQ(hexText(verifier.value()), kVerifier);
}

// The passphrase's bytes go in as they are: no normalisation, no trimming.
TEST(Passphrase, TakesTheBytesOfTheTextAsTheyAre) {
  Result<std::string> derived = DerivePassphraseKey(countingKey(), "Grüße, 世界");
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(hexText(derived.value()), kUtf8PassphraseKey);
  Result<std::string> padded = DerivePassphraseKey(countingKey(), "correct horse battery staple ");
  ASSERT_TRUE(padded.ok());
  EXPECT_NE(hexText(padded.value()), kPassphraseKey);
}

TEST(Passphrase, RefusesAnEmptyOrOverlongPassphraseBeforeStretching) {
  struct Case {
    std::string Passphrase;
    bool Usable;
  };
  const Case cases[] = {
      {"", false},
      {"x", true},
      {std::string(kMaxPassphraseSize, 'x'), true},
      {std::string(kMaxPassphraseSize + 1, 'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUsablePassphrase(c.Passphrase), c.Usable) << c.Passphrase.size();
    if (!c.Usable) {
      Result<std::string> derived = DerivePassphraseKey(countingKey(), c.Passphrase);
      ASSERT_FALSE(derived.ok());
      EXPECT_EQ(derived.error().Kind, ErrorKind::kInvalidInput);
    }
  }
}

TEST(Passphrase, KeyTextSaysWhetherAPassphraseIsNeeded) {
  const std::string plain = EncodeKeyText(countingKey());
  const std::string needs = EncodePassphraseKeyText(countingKey());
  EXPECT_EQ(needs.size(), 49u);
  EXPECT_EQ(needs, "pass." + plain);
  struct Case {
    std::string Text;
    bool Accepted;
    bool NeedsPassphrase;
  };
  const Case cases[] = {
      {plain, true, false},
      {needs, true, true},
      {EncodeKeyText(std::string(16, 'k')), true, false},  // plain keys keep every AES length
      {"pass." + EncodeKeyText(std::string(16, 'k')), false, false},  // but K has 32 bytes
      {"PASS." + plain, false, false},
      {"pass" + plain, false, false},
      {"pass.pass." + plain, false, false},
      {"pass.", false, false},
      {"pass." + plain.substr(0, 43), false, false},
      {" " + needs, false, false},
  };
  for (const Case& c : cases) {
    Result<DropKey> decoded = DecodeDropKeyText(c.Text);
    ASSERT_EQ(decoded.ok(), c.Accepted) << c.Text;
    if (!decoded.ok()) continue;
    EXPECT_EQ(decoded.value().NeedsPassphrase, c.NeedsPassphrase) << c.Text;
    if (c.Text == plain || c.Text == needs) {
      EXPECT_EQ(decoded.value().Key, countingKey());
    }
  }
}

// A drop sealed under K2 opens under K2 alone: not under K, not under another passphrase's K2.
TEST(Passphrase, SealsUnderTheDerivedKeyAlone) {
  Result<std::string> key = GenerateKey();
  ASSERT_TRUE(key.ok());
  Result<std::string> right = DerivePassphraseKey(key.value(), "open sesame");
  Result<std::string> wrong = DerivePassphraseKey(key.value(), "open sesame!");
  ASSERT_TRUE(right.ok() && wrong.ok());
  Result<std::string> sealed = Encrypt("the plans", right.value());
  ASSERT_TRUE(sealed.ok());
  Result<std::string> opened = Decrypt(sealed.value(), right.value());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), "the plans");
  EXPECT_FALSE(Decrypt(sealed.value(), key.value()).ok());
  EXPECT_FALSE(Decrypt(sealed.value(), wrong.value()).ok());
  // The two halves of the verifier: the key's half is shared, the passphrase's half is not.
  Result<std::string> right_verifier = PassphraseVerifier(key.value(), right.value());
  Result<std::string> wrong_verifier = PassphraseVerifier(key.value(), wrong.value());
  ASSERT_TRUE(right_verifier.ok() && wrong_verifier.ok());
  EXPECT_EQ(right_verifier.value().substr(0, 16), wrong_verifier.value().substr(0, 16));
  EXPECT_NE(right_verifier.value().substr(16), wrong_verifier.value().substr(16));
}

}  // namespace
}  // namespace glimra::crypto
