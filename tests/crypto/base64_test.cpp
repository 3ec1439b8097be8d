/*
 * Holds the Base64 encoder and decoder to fixed vectors, to a simple reference encoder and to
 * random round trips, in the standard and the URL-safe alphabet. Short tables settle the rules for
 * padding, line breaks and foreign characters; longer texts then check that bulk handling gives
 * the same answers. The last tests drive the incremental decoder, which takes pieces through Feed,
 * needs Finish to close the text, and must agree with the one-call decoder wherever the text is
 * cut.
 */
#include "crypto/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>

#include "test_support/random_bytes.hpp"

namespace glimra::crypto {
namespace {

struct EncodeCase {
  std::string Bytes;
  Base64Alphabet Alphabet;
  std::string Text;
};

TEST(Base64, EncodesPaddedTextInEitherAlphabet) {
  // The first seven rows are the test vectors of RFC 4648, section 10.
  const EncodeCase cases[] = {
      {"", Base64Alphabet::kStandard, ""},
      {"f", Base64Alphabet::kStandard, "Zg=="},
      {"fo", Base64Alphabet::kStandard, "Zm8="},
      {"foo", Base64Alphabet::kStandard, "Zm9v"},
      {"foob", Base64Alphabet::kStandard, "Zm9vYg=="},
      {"fooba", Base64Alphabet::kStandard, "Zm9vYmE="},
      {"foobar", Base64Alphabet::kStandard, "Zm9vYmFy"},
      {"foobar", Base64Alphabet::kUrlSafe, "Zm9vYmFy"},
      {"\xfb\xff\xbf", Base64Alphabet::kStandard, "+/+/"},
      {"\xfb\xff\xbf", Base64Alphabet::kUrlSafe, "-_-_"},
      {"\xfb\xff", Base64Alphabet::kStandard, "+/8="},
      {"\xfb\xff", Base64Alphabet::kUrlSafe, "-_8="},
      {std::string(3, '\0'), Base64Alphabet::kUrlSafe, "AAAA"},
  };
  for (const EncodeCase& test : cases) {
    SCOPED_TRACE(test.Text);
    EXPECT_EQ(EncodeBase64(test.Bytes, test.Alphabet), test.Text);
    // The predicted length counts padding: 4 bytes need two groups, so 8 characters.
    EXPECT_EQ(Base64EncodedLength(test.Bytes.size()), test.Text.size());
  }
}

TEST(Base64, AppendsAfterExistingText) {
  std::string output = "prefix:";
  AppendBase64(output, "foob", Base64Alphabet::kStandard);
  EXPECT_EQ(output, "prefix:Zm9vYg==");
}

struct DecodeCase {
  std::string Text;
  Base64Alphabet Alphabet;
  // An empty string here means the text decodes to no bytes, which differs from nothing at all:
  // "\r\n" is accepted, "=" is rejected.
  std::optional<std::string> Bytes;  // Nothing when the text must be rejected.
};

TEST(Base64, DecodesByTheRulesOfPaddedText) {
  constexpr auto kStandard = Base64Alphabet::kStandard;
  constexpr auto kUrlSafe = Base64Alphabet::kUrlSafe;
  const DecodeCase cases[] = {
      {"", kStandard, ""},
      {"Zm9vYmFy", kStandard, "foobar"},
      {"Zm9vYg==", kStandard, "foob"},
      {"Zm9vYmE=", kStandard, "fooba"},
      {"+/+/", kStandard, "\xfb\xff\xbf"},
      {"-_-_", kUrlSafe, "\xfb\xff\xbf"},
      // Line breaks are skipped anywhere, even inside the padding.
      {"Zm9v\r\nYmFy", kStandard, "foobar"},
      {"\r\n\r\nZg==\r\n", kStandard, "f"},
      {"Z\ng\r=\n=", kStandard, "f"},
      {"\r\n", kStandard, ""},
      // Unused bits of the last group need not be zero.
      {"Zh==", kStandard, "f"},
      {"Zm9=", kStandard, "fo"},
      // Characters of the other alphabet, or of neither.
      {"+/+/", kUrlSafe, std::nullopt},
      {"-_-_", kStandard, std::nullopt},
      {"Zm 9v", kStandard, std::nullopt},
      {"Zm9v\t", kStandard, std::nullopt},
      {"Zm9.", kStandard, std::nullopt},
      {std::string("Zm\0v", 4), kStandard, std::nullopt},
      {"Zm9\xff", kStandard, std::nullopt},
      // Incomplete groups and misplaced padding.
      {"Z", kStandard, std::nullopt},
      {"Zg", kStandard, std::nullopt},
      {"Zm9", kStandard, std::nullopt},
      {"Zg=", kStandard, std::nullopt},
      {"Zm9vYg=", kStandard, std::nullopt},
      {"=", kStandard, std::nullopt},
      {"====", kStandard, std::nullopt},
      {"Z===", kStandard, std::nullopt},
      {"Zm=v", kStandard, std::nullopt},
      {"Zg===", kStandard, std::nullopt},
      {"Zm9v=", kStandard, std::nullopt},
      {"Zg==Zg==", kStandard, std::nullopt},
      {"Zg==\r\nZ", kStandard, std::nullopt},
      {"=Zm9", kStandard, std::nullopt},
  };
  for (const DecodeCase& test : cases) {
    // PrintToString escapes zero bytes and control characters, so a failing row stays readable in
    // the trace.
    SCOPED_TRACE(testing::PrintToString(test.Text));
    Result<std::string> decoded = DecodeBase64(test.Text, test.Alphabet);
    if (test.Bytes.has_value()) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().Message;
      EXPECT_EQ(decoded.value(), *test.Bytes);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().Kind, ErrorKind::kInvalidInput);
    }
  }
}

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  // A fixed seed repeats the same generator sequence on each run, so a failure can be reproduced.
  std::mt19937 generator(7);
  for (const Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    for (std::size_t length = 0; length <= 200; ++length) {
      const std::string bytes = RandomBytes(length, generator);
      const std::string text = EncodeBase64(bytes, alphabet);
      ASSERT_EQ(text.size(), Base64EncodedLength(length));
      Result<std::string> decoded = DecodeBase64(text, alphabet);
      ASSERT_TRUE(decoded.ok()) << "length " << length;
      EXPECT_EQ(decoded.value(), bytes) << "length " << length;
    }
  }
}

// One group at a time, the plain way: the reference the block-wise fast paths are held to.
std::string referenceEncode(std::string_view bytes, Base64Alphabet alphabet) {
  const std::string letters =
      std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
      (alphabet == Base64Alphabet::kStandard ? "+/" : "-_");
  std::string text;
  // Each round packs up to three bytes into 24 bits, filling the missing ones with zeros, and then
  // cuts them into four 6-bit indexes. For "f" (0x66) the group is 0x660000 and count is 1; the
  // first two indexes are 25 and 32, giving "Z" and "g", and the other two places become "=".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t j = 0; j < 3; ++j) {
      // Without the cast a byte such as 0xfb could be a negative char, and its sign bits would
      // overwrite the bytes already packed above it.
      group = group << 8 | (j < count ? static_cast<unsigned char>(bytes[i + j]) : 0);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // A group of count bytes needs count + 1 letters; the places after that are padding.
      text.push_back(j <= count ? letters[(group >> (18 - 6 * j)) & 0x3f] : '=');
    }
  }
  return text;
}

TEST(Base64, LongTextsMatchTheGroupByGroupReference) {
  std::mt19937 generator(17);
  for (const Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    for (const std::size_t length : {27, 28, 29, 47, 48, 49, 52, 1000, 65536 + 5}) {
      SCOPED_TRACE(length);
      const std::string bytes = RandomBytes(length, generator);
      const std::string text = EncodeBase64(bytes, alphabet);
      EXPECT_EQ(text, referenceEncode(bytes, alphabet));
      Result<std::string> decoded = DecodeBase64(text, alphabet);
      ASSERT_TRUE(decoded.ok());
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of up to 65541
      // bytes.
      EXPECT_TRUE(decoded.value() == bytes);
    }
  }
}

// Every byte at every place of a text three 32-character blocks long: only the alphabet's
// characters decode, whichever path a block takes.
TEST(Base64, RejectsEveryForeignByteAnywhereInLongText) {
  std::mt19937 generator(19);
  for (const Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    // 72 is a multiple of 3, so the 96 characters contain no padding and each position holds a
    // letter that can be swapped.
    const std::string text = EncodeBase64(RandomBytes(72, generator), alphabet);
    ASSERT_EQ(text.size(), 96U);
    const std::string letters =
        std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
        (alphabet == Base64Alphabet::kStandard ? "+/" : "-_");
    // Steps of 5 visit 20 positions, from 0 to 95. As 5 and 4 share no factor, all four places
    // within a group come up, and each 32-character block is hit at least six times.
    for (std::size_t position = 0; position < text.size(); position += 5) {
      for (int value = 0; value < 256; ++value) {
        const char character = static_cast<char>(value);
        // These three follow rules of their own. "=" at position 95, for example, is valid padding
        // although it is not in letters, so the prediction below would be wrong for it.
        if (character == '\r' || character == '\n' || character == '=') continue;
        std::string altered = text;
        altered[position] = character;
        const bool in_alphabet = letters.find(character) != std::string::npos;
        Result<std::string> decoded = DecodeBase64(altered, alphabet);
        ASSERT_EQ(decoded.ok(), in_alphabet) << "byte " << value << " at " << position;
        if (in_alphabet) {
          // With no padding there are no unused bits, so encoding the result again must restore
          // the altered text exactly.
          EXPECT_EQ(referenceEncode(decoded.value(), alphabet), altered);
        }
      }
    }
  }
}

TEST(Base64, RoundTripsTextWrappedWithLineBreaks) {
  std::mt19937 generator(11);
  const std::string bytes = RandomBytes(1000, generator);
  const std::string text = EncodeBase64(bytes, Base64Alphabet::kStandard);
  std::string wrapped;
  // 1000 bytes encode to 1336 characters, which makes 17 full lines and one of 44, the last also
  // ending in a line break. 76 is a multiple of 4, so these breaks fall between groups.
  for (std::size_t position = 0; position < text.size(); position += 76) {
    wrapped += text.substr(position, 76) + "\r\n";
  }
  Result<std::string> decoded = DecodeBase64(wrapped, Base64Alphabet::kStandard);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), bytes);
}

// The decoder must give the same answer wherever the text is cut into pieces.
TEST(Base64Decoder, PiecesDecodeLikeTheWholeText) {
  const std::string texts[] = {"Zm9vYmFy",
                               "Zm9vYg==",
                               "Zm9v\r\nYmE=",
                               "Zg=\n=",
                               "Zm9vYg=",
                               "Zm=v",
                               "Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmE=",
                               "Zm9vYmFyZm9v\nYmFyZm9vYmFyZm9vYmFy",
                               "Zm9vYmFyZm9vYmFyZm9vYmFy!m9vYmFy"};
  for (const std::string& text : texts) {
    const Result<std::string> whole = DecodeBase64(text, Base64Alphabet::kStandard);
    // The first and last cuts make one piece empty, so Feed must accept an empty piece without
    // changing the outcome.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(testing::PrintToString(text) + " cut at " + std::to_string(cut));
      // Text already in the output shows that the decoder appends to it.
      std::string bytes = "kept:";
      Base64Decoder decoder(bytes, Base64Alphabet::kStandard);
      // The chain stops at the first failure, so Finish is reached only after both pieces were
      // accepted. A text that merely ends too early, such as "Zm9vYg=", must still fail somewhere
      // along the chain.
      const bool ok =
          decoder.Feed(text.substr(0, cut)) && decoder.Feed(text.substr(cut)) && decoder.Finish();
      ASSERT_EQ(ok, whole.ok());
      if (ok) {
        EXPECT_EQ(bytes, "kept:" + whole.value());
      }
    }
  }
}

TEST(Base64Decoder, ResetStartsANewText) {
  std::string bytes;
  Base64Decoder decoder(bytes, Base64Alphabet::kStandard);
  EXPECT_FALSE(decoder.Feed("Z="));
  decoder.Reset();
  // The output string belongs to the test, which empties it itself; the decoder goes on writing to
  // the same string after the reset.
  bytes.clear();
  ASSERT_TRUE(decoder.Feed("Zm8="));
  ASSERT_TRUE(decoder.Finish());
  EXPECT_EQ(bytes, "fo");
}

}  // namespace
}  // namespace glimra::crypto
