/*
 * Checks the sealed envelope: padded base64url text around a blob of 12-byte nonce, AES-GCM
 * ciphertext and 16-byte tag. Small helpers move between text and blob, and a separate opener
 * built straight on OpenSSL judges what Encrypt writes, so a mistake shared by Encrypt and Decrypt
 * cannot hide. Further tests tell malformed text (kInvalidInput) from cipher failures (kCrypto),
 * feed the streaming sealer and opener in uneven pieces, and cover the text form of keys.
 */
#include "crypto/envelope.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "client/payload_writer.hpp"
#include "crypto/base64.hpp"
#include "crypto/cipher_context.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/random_bytes.hpp"

namespace glimra::crypto {
namespace {

// Reads two digits at a time, so "fb" becomes the byte 0xfb. A lone last digit is ignored, and
// std::stoi throws on a pair that does not start with a hex digit.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Only encodes and does no encryption, which lets a test wrap a blob it has built or damaged by
// hand.
std::string envelopeOf(std::string_view blob) {
  return EncodeBase64(blob, Base64Alphabet::kUrlSafe);
}

// ASSERT macros cannot be used in a function that returns a value. A failed decode is therefore
// recorded with EXPECT, and an empty blob goes back to the caller, whose own checks continue.
std::string blobOf(std::string_view envelope) {
  Result<std::string> blob = DecodeBase64(envelope, Base64Alphabet::kUrlSafe);
  EXPECT_TRUE(blob.ok());
  return blob.ok() ? blob.value() : std::string();
}

// Opens nonce | ciphertext | tag with OpenSSL directly, independently of `Decrypt`.
std::optional<std::string> openWithOpenSsl(std::string_view blob, std::string_view key) {
  // 28 is the 12-byte nonce plus the 16-byte tag, the size of a blob with empty plaintext. The
  // check also keeps the unsigned subtractions below from wrapping round.
  if (blob.size() < 28) {
    return std::nullopt;
  }
  // OpenSSL receives the key as a bare pointer and reads as many bytes as the cipher needs. A key
  // of any size but 16 or 24 is taken as AES-256, so callers must pass 32 bytes in that case.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  // A copy, since the control call below takes a pointer to writable memory.
  std::string tag(blob.substr(blob.size() - 16));
  std::string plaintext(blob.size() - 28, '\0');
  CipherContext context = MakeCipherContext();
  int written = 0;
  int final_written = 0;
  // The order matters: key and nonce first, then the ciphertext, then the expected tag, and the
  // final call last, because that is where OpenSSL compares the tag. Decrypted bytes sit in the
  // buffer before then, but a failed comparison returns nothing to the caller. GCM leaves no bytes
  // for the final call to write, so it gets no output buffer.
  if (EVP_DecryptInit_ex(context.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &written,
                        bytes + 12, static_cast<int>(plaintext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), nullptr, &final_written) != 1) {
    return std::nullopt;
  }
  return plaintext;
}

// One published vector, with all fields but the name in hex. The length of Key selects the AES
// variant: 32, 48 or 64 digits for 128, 192 or 256 bits.
struct KnownAnswer {
  const char* Name;
  const char* Key;
  const char* Nonce;
  const char* Plaintext;
  const char* Ciphertext;
  const char* Tag;
};

// From "The Galois/Counter Mode of Operation (GCM)", D. McGrew and J. Viega, as revised for NIST:
// the test cases with a 96-bit IV and no additional authenticated data.
const KnownAnswer kKnownAnswers[] = {
    {"GCM test case 2 (AES-128)", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"GCM test case 3 (AES-128)", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"GCM test case 9 (AES-192)", "feffe9928665731c6d6a8f9467308308feffe9928665731c",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
     "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256",
     "9924a7c8587336bfb118024db8674a14"},
    {"GCM test case 14 (AES-256)",
     "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"GCM test case 15 (AES-256)",
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(Envelope, OpensPublishedGcmVectorsInTheBlobLayout) {
  for (const KnownAnswer& vector : kKnownAnswers) {
    SCOPED_TRACE(vector.Name);
    const std::string key = fromHex(vector.Key);
    const std::string blob =
        fromHex(vector.Nonce) + fromHex(vector.Ciphertext) + fromHex(vector.Tag);
    Result<std::string> opened = Decrypt(envelopeOf(blob), key);
    ASSERT_TRUE(opened.ok()) << opened.error().Message;
    EXPECT_EQ(opened.value(), fromHex(vector.Plaintext));

    // The last byte of the blob belongs to the tag. Changing it leaves nonce and ciphertext
    // intact, so Decrypt must refuse data that would otherwise decrypt correctly.
    std::string bad_tag = blob;
    bad_tag.back() = static_cast<char>(bad_tag.back() ^ 1);
    EXPECT_FALSE(Decrypt(envelopeOf(bad_tag), key).ok());
  }
}

TEST(Envelope, SealsAsStandardGcmWithNonceFirstAndTagLast) {
  for (const KnownAnswer& vector : kKnownAnswers) {
    SCOPED_TRACE(vector.Name);
    const std::string key = fromHex(vector.Key);
    const std::string plaintext = fromHex(vector.Plaintext);
    // Encrypt takes no nonce from the caller, so its output cannot be compared with the published
    // ciphertext. The test checks the size and lets OpenSSL open the result instead.
    Result<std::string> sealed = Encrypt(plaintext, key);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Message;
    const std::string blob = blobOf(sealed.value());
    ASSERT_EQ(blob.size(), 12 + plaintext.size() + 16);
    // The opener returns an optional, and an empty one never equals a string, so a failed opening
    // fails here too.
    EXPECT_EQ(openWithOpenSsl(blob, key), plaintext);
  }
}

TEST(Envelope, GivesTheSizesOfASmallDrop) {
  // A 3-byte a.txt gives 34 bytes of payload JSON.
  const std::string json = R"({"filename":"a.txt","data":"YWJj"})";
  ASSERT_EQ(json.size(), 34U);
  Result<std::string> key = GenerateKey();
  ASSERT_TRUE(key.ok());
  Result<std::string> sealed = Encrypt(json, key.value());
  ASSERT_TRUE(sealed.ok());
  // 34 bytes plus 28 of nonce and tag make 62. The text then needs 21 groups of three bytes, the
  // last one padded, which is 84 characters.
  EXPECT_EQ(blobOf(sealed.value()).size(), 62U);
  EXPECT_EQ(sealed.value().size(), 84U);
}

TEST(Envelope, SealsWithAFreshNonceEachTime) {
  Result<std::string> key = GenerateKey();
  ASSERT_TRUE(key.ok());
  Result<std::string> first = Encrypt("same data", key.value());
  Result<std::string> second = Encrypt("same data", key.value());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());
  // Compares the nonces themselves. Using one nonce twice with the same key breaks the protection
  // GCM gives, so this must hold for repeated calls with equal data.
  EXPECT_NE(blobOf(first.value()).substr(0, 12), blobOf(second.value()).substr(0, 12));
  for (const std::string& text : {first.value(), second.value()}) {
    Result<std::string> opened = Decrypt(text, key.value());
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value(), "same data");
  }
}

TEST(Envelope, RoundTripsAcrossSizesAndKeyLengths) {
  std::mt19937 generator(3);
  // Sizes around the pieces that sealing and opening work through, and a larger body.
  const std::size_t sizes[] = {
      0, 1, 2, 3, 15, 16, 17, 1000, 49151, 49152, 49153, 98309, 1024 * 1024 + 7};
  // 49152 is 48 KiB and a multiple of 3, and the list steps from one byte below it to one above;
  // 98309 is twice that plus 5.
  for (const std::size_t size : sizes) {
    const std::string data = RandomBytes(size, generator);
    for (const std::size_t key_size : {16, 24, 32}) {
      SCOPED_TRACE("key " + std::to_string(key_size) + ", size " + std::to_string(size));
      const std::string key = RandomBytes(key_size, generator);
      Result<std::string> sealed = Encrypt(data, key);
      ASSERT_TRUE(sealed.ok());
      // 4 * ceil((size + 28) / 3) characters.
      EXPECT_EQ(sealed.value().size(), (size + 28 + 2) / 3 * 4);
      // Rules out line breaks and the standard alphabet's "+" and "/" in the output. It would
      // accept "=" at any place; the decoding on the next lines is what checks the padding.
      EXPECT_EQ(sealed.value().find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
                std::string::npos);
      EXPECT_EQ(openWithOpenSsl(blobOf(sealed.value()), key), data);
      Result<std::string> opened = Decrypt(sealed.value(), key);
      ASSERT_TRUE(opened.ok()) << opened.error().Message;
      EXPECT_TRUE(opened.value() == data);
    }
  }
}

TEST(Envelope, OpensTextWithLineBreaks) {
  Result<std::string> key = GenerateKey();
  ASSERT_TRUE(key.ok());
  const std::string data(500, 'x');
  Result<std::string> sealed = Encrypt(data, key.value());
  ASSERT_TRUE(sealed.ok());
  std::string wrapped;
  // 500 bytes give a 528-byte blob and 704 characters, which is exactly 11 lines of 64, each ended
  // by a line break.
  for (std::size_t position = 0; position < sealed.value().size(); position += 64) {
    wrapped += sealed.value().substr(position, 64) + "\r\n";
  }
  Result<std::string> opened = Decrypt(wrapped, key.value());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), data);
}

TEST(Envelope, FailsWithAnyOtherKeyOfAValidLength) {
  std::mt19937 generator(5);
  for (const std::size_t sealing_size : {16, 24, 32}) {
    const std::string sealing_key = RandomBytes(sealing_size, generator);
    Result<std::string> sealed = Encrypt("secret", sealing_key);
    ASSERT_TRUE(sealed.ok());
    for (const std::size_t opening_size : {16, 24, 32}) {
      SCOPED_TRACE(std::to_string(sealing_size) + " / " + std::to_string(opening_size));
      std::string opening_key = RandomBytes(opening_size, generator);
      // Where the lengths match, one flipped bit is the hardest case to notice. Where they differ,
      // the random key also selects another AES variant. Both must fail in the same way, with
      // kCrypto.
      if (opening_size == sealing_size) {
        // The sealing key with a single bit changed.
        opening_key = sealing_key;
        opening_key[0] = static_cast<char>(opening_key[0] ^ 0x01);
      }
      Result<std::string> opened = Decrypt(sealed.value(), opening_key);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().Kind, ErrorKind::kCrypto);
    }
  }
}

TEST(Envelope, RejectsKeysOfLengthsAesDoesNotTake) {
  // Sealed with a valid key, so the key length is the only thing wrong when Decrypt is called in
  // the loop.
  Result<std::string> sealed = Encrypt("data", std::string(32, 'k'));
  ASSERT_TRUE(sealed.ok());
  for (const std::size_t size : {0, 1, 15, 17, 31, 33, 64}) {
    SCOPED_TRACE(size);
    const std::string key(size, 'k');
    Result<std::string> encrypted = Encrypt("data", key);
    ASSERT_FALSE(encrypted.ok());
    EXPECT_EQ(encrypted.error().Kind, ErrorKind::kCrypto);
    Result<std::string> decrypted = Decrypt(sealed.value(), key);
    ASSERT_FALSE(decrypted.ok());
    EXPECT_EQ(decrypted.error().Kind, ErrorKind::kCrypto);
  }
  // Bad text is reported before a bad key.
  Result<std::string> both_bad = Decrypt("not base64!", std::string(5, 'k'));
  ASSERT_FALSE(both_bad.ok());
  EXPECT_EQ(both_bad.error().Kind, ErrorKind::kInvalidInput);
}

TEST(Envelope, RejectsTextThatIsNotPaddedBase64Url) {
  Result<std::string> key = GenerateKey();
  ASSERT_TRUE(key.ok());
  Result<std::string> sealed = Encrypt("data", key.value());
  ASSERT_TRUE(sealed.ok());
  const std::string& text = sealed.value();
  std::string standard_alphabet = text;
  // Position 5 lies within the first 16 characters, which encode the nonce. The kind must still be
  // kInvalidInput, which shows that the text is refused as text and not by a failed tag check.
  standard_alphabet[5] = '+';
  const std::string texts[] = {
      text.substr(0, text.size() - 1),  // Cut inside the last group.
      text + " ",
      " " + text,
      standard_alphabet,
      text.substr(0, 40) + "\t" + text.substr(40),
  };
  for (const std::string& bad : texts) {
    SCOPED_TRACE(bad);
    Result<std::string> opened = Decrypt(bad, key.value());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Kind, ErrorKind::kInvalidInput);
  }
}

TEST(Envelope, TellsTooShortFromFailedAuthentication) {
  const std::string key(32, 'k');
  for (std::size_t size = 0; size <= 27; ++size) {
    SCOPED_TRACE(size);
    Result<std::string> opened = Decrypt(envelopeOf(std::string(size, 'b')), key);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Kind, ErrorKind::kCrypto);
    // Below 12 bytes not even the nonce is complete, and that case has its own message. From 12 to
    // 27 bytes the nonce is there but no room is left for a full tag, so a different message is
    // expected under the same kind.
    if (size < 12) {
      EXPECT_EQ(opened.error().Message, "ciphertext too short");
    } else {
      EXPECT_NE(opened.error().Message, "ciphertext too short");
    }
  }
}

TEST(Envelope, FailsWhenAnyByteIsAlteredOrCut) {
  Result<std::string> key = GenerateKey();
  ASSERT_TRUE(key.ok());
  Result<std::string> sealed = Encrypt(R"({"filename":"a.txt","data":"YWJj"})", key.value());
  ASSERT_TRUE(sealed.ok());
  const std::string blob = blobOf(sealed.value());
  // The blob has 62 bytes: nonce at 0 to 11, ciphertext at 12 to 45, tag at 46 to 61. Flipping the
  // lowest and the highest bit of each byte therefore touches all three parts.
  for (std::size_t position = 0; position < blob.size(); ++position) {
    for (const unsigned char flip : {0x01, 0x80}) {
      std::string altered = blob;
      altered[position] = static_cast<char>(altered[position] ^ flip);
      EXPECT_FALSE(Decrypt(envelopeOf(altered), key.value()).ok()) << "byte " << position;
    }
  }
  for (std::size_t length = 0; length < blob.size(); ++length) {
    EXPECT_FALSE(Decrypt(envelopeOf(blob.substr(0, length)), key.value()).ok())
        << "cut to " << length;
  }
  // An extra byte at the end shifts the window read as the tag by one, so the last 16 bytes no
  // longer match.
  EXPECT_FALSE(Decrypt(envelopeOf(blob + "x"), key.value()).ok());
}

TEST(Envelope, OpensEnvelopesWrittenByTheEarlierCode) {
  for (const EnvelopeFixture& fixture : EnvelopeFixtures()) {
    SCOPED_TRACE(fixture.Name);
    Result<std::string> key = DecodeKeyText(fixture.KeyText);
    ASSERT_TRUE(key.ok());
    const std::string envelope = FixtureEnvelope(fixture);
    // Stops here on an empty envelope, so that a fixture without text does not show up as a
    // decryption error further down.
    ASSERT_FALSE(envelope.empty());
    std::string expected = FixtureBytes(fixture);
    // Fixtures with a file name were sealed as payload JSON, so the expected plaintext is rebuilt
    // by the client's writer and must match byte for byte. Without a name the raw bytes are the
    // plaintext.
    if (fixture.Filename != nullptr) {
      expected = client::WritePayloadJson({fixture.Filename, expected});
    }
    Result<std::string> opened = Decrypt(envelope, key.value());
    ASSERT_TRUE(opened.ok()) << opened.error().Message;
    EXPECT_TRUE(opened.value() == expected);
    // Sealed again, the plaintext gives text of the same length that the earlier code's layout
    // opens.
    Result<std::string> sealed = Encrypt(expected, key.value());
    ASSERT_TRUE(sealed.ok());
    // The text length depends on the plaintext size alone, so it must match although the nonce,
    // and with it the text, differs.
    EXPECT_EQ(sealed.value().size(), envelope.size());
    EXPECT_EQ(openWithOpenSsl(blobOf(sealed.value()), key.value()), expected);
  }
}

// Feeds `text` to `update` in pieces of the sizes given, the last size repeating.
template <typename Update>
void feedInPieces(std::string_view text, std::initializer_list<std::size_t> sizes, Update update) {
  // Ten characters with sizes {2, 7} arrive as pieces of 2, 7 and 1. The list must not be empty,
  // and its last size must not be 0, or the loop would make no progress. Empty text leads to no
  // call of update at all.
  auto size = sizes.begin();
  while (!text.empty()) {
    const std::size_t count = std::min(*size, text.size());
    update(text.substr(0, count));
    text.remove_prefix(count);
    // Stays on the last entry instead of moving past it, which makes that size repeat.
    if (std::next(size) != sizes.end()) ++size;
  }
}

TEST(EnvelopeStreaming, SealsAndOpensInPiecesOfAnySize) {
  std::mt19937 generator(11);
  const std::string key = RandomBytes(32, generator);
  const std::initializer_list<std::size_t> splits[] = {
      {1}, {2, 7}, {49151, 3}, {65536}, {5, 1 << 20}};
  // For size 0 no Update call is made while sealing, so Start and Finish alone must produce a
  // complete envelope of 28 bytes, or 40 characters.
  for (const std::size_t size : {0, 1, 2, 3, 49152, 49153, 98304, 300001}) {
    const std::string data = RandomBytes(size, generator);
    for (const auto& split : splits) {
      SCOPED_TRACE("size " + std::to_string(size) + ", first piece " +
                   std::to_string(*split.begin()));
      std::string text;
      // The same string goes to Start, each Update and Finish, and the envelope is whole only
      // after Finish.
      Result<EnvelopeSealer> sealer = EnvelopeSealer::Start(key, text);
      ASSERT_TRUE(sealer.ok());
      // An ASSERT inside the lambda leaves just the lambda. The failure is recorded, but the
      // remaining pieces are still fed.
      feedInPieces(data, split, [&](std::string_view piece) {
        ASSERT_TRUE(sealer.value().Update(piece, text).ok());
      });
      ASSERT_TRUE(sealer.value().Finish(text).ok());
      // Adding 2 before the division rounds up to whole groups: 3 bytes give 33 / 3 * 4 = 44
      // characters, and 2 bytes give 32 / 3 * 4 = 40.
      EXPECT_EQ(text.size(), (size + 28 + 2) / 3 * 4);
      EXPECT_EQ(openWithOpenSsl(blobOf(text), key), data);

      std::string opened;
      EnvelopeOpener opener(key);
      // The text is cut by the same sizes as the plaintext was, so pieces may end inside a group
      // of four characters, and the nonce and the tag may be spread over several calls.
      feedInPieces(text, split,
                   [&](std::string_view piece) { ASSERT_TRUE(opener.Update(piece, opened).ok()); });
      ASSERT_TRUE(opener.Finish(opened).ok());
      EXPECT_TRUE(opened == data);
    }
  }
}

TEST(EnvelopeStreaming, OpenerHoldsBackTheTagAndFailsAtTheEndOnAlteredText) {
  const std::string key(32, 'k');
  Result<std::string> sealed = Encrypt(std::string(1000, 'p'), key);
  ASSERT_TRUE(sealed.ok());
  std::string blob = blobOf(sealed.value());
  // Byte 500 is ciphertext, as the nonce ends at 12 and the tag starts at 1012 of 1028 bytes.
  // Nonce and tag stay as they were.
  blob[500] = static_cast<char>(blob[500] ^ 1);
  std::string plaintext;
  EnvelopeOpener opener(key);
  ASSERT_TRUE(opener.Update(envelopeOf(blob), plaintext).ok());
  // Nearly everything was decrypted before the check (the last padded group waits for the end of
  // the text), which then fails.
  EXPECT_GT(plaintext.size(), 990U);
  // Code that uses the opener must treat what Update returns as unverified until Finish succeeds.
  // Here almost all of the altered plaintext is already out when the error arrives.
  Result<void> finished = opener.Finish(plaintext);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().Kind, ErrorKind::kCrypto);
}

TEST(DropKey, IsFreshAndThirtyTwoBytes) {
  Result<std::string> first = GenerateKey();
  Result<std::string> second = GenerateKey();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value().size(), kKeySize);
  EXPECT_EQ(second.value().size(), kKeySize);
  EXPECT_NE(first.value(), second.value());
}

TEST(KeyText, IsPaddedBase64UrlOfFortyFourCharacters) {
  // The first three bytes, fb ff bf, encode to "-_-_", which the standard alphabet would write as
  // "+/+/". 32 bytes fill ten groups and two bytes of an eleventh, hence 44 characters with a
  // single "=".
  const std::string key =
      fromHex("fbffbf00112233445566778899aabbccddeeff00112233445566778899aabbcc");
  const std::string text = EncodeKeyText(key);
  EXPECT_EQ(text, "-_-_ABEiM0RVZneImaq7zN3u_wARIjNEVWZ3iJmqu8w=");
  EXPECT_EQ(text.size(), 44U);

  Result<std::string> decoded = DecodeKeyText(text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), key);
  Result<std::string> wrapped = DecodeKeyText(text.substr(0, 20) + "\r\n" + text.substr(20) + "\n");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped.value(), key);
}

TEST(KeyText, RejectsTextThatIsNotPaddedBase64Url) {
  const std::string text = EncodeKeyText(std::string(32, '\x07'));
  // The two rows that swap a character keep the length at 44, so they can fail only because of the
  // character. The other two leave the alphabet alone and break the padding.
  const std::string bad_texts[] = {
      text.substr(0, 43),  // Without its closing "=".
      // The standard alphabet. Built by append: g++ 12 at -O3 warns wrongly (-Wrestrict) about
      // the insert that `"+" + std::string` makes.
      std::string("+").append(text, 1),
      text.substr(0, 10) + "." + text.substr(11),
      text + "=",
  };
  for (const std::string& bad : bad_texts) {
    SCOPED_TRACE(bad);
    Result<std::string> decoded = DecodeKeyText(bad);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().Kind, ErrorKind::kInvalidInput);
  }
  // A well-formed text of another length decodes; the cipher rejects the key later.
  Result<std::string> short_key = DecodeKeyText("AAAA");
  ASSERT_TRUE(short_key.ok());
  EXPECT_EQ(short_key.value().size(), 3U);
}

TEST(KeyText, IsUsableOnlyForLengthsAesTakes) {
  for (std::size_t size = 0; size <= 40; ++size) {
    SCOPED_TRACE(size);
    // This decoder also checks the length, which DecodeKeyText leaves to the cipher. A bad length
    // is therefore reported as kInvalidInput here, whereas Encrypt and Decrypt report it as
    // kCrypto.
    Result<std::string> key = DecodeUsableKeyText(EncodeKeyText(std::string(size, '\x5a')));
    const bool usable = size == 16 || size == 24 || size == 32;
    ASSERT_EQ(key.ok(), usable);
    if (usable) {
      EXPECT_EQ(key.value(), std::string(size, '\x5a'));
    } else {
      EXPECT_EQ(key.error().Kind, ErrorKind::kInvalidInput);
    }
  }
  const std::string text = EncodeKeyText(std::string(32, '\x07'));
  EXPECT_TRUE(DecodeUsableKeyText(text.substr(0, 10) + "\n" + text.substr(10)).ok());
  // One character short is no longer padded base64url.
  EXPECT_FALSE(DecodeUsableKeyText(text.substr(1)).ok());
  EXPECT_FALSE(DecodeUsableKeyText("-").ok());
}

}  // namespace
}  // namespace glimra::crypto
