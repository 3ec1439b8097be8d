#include "client/envelope_source.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "client/payload_writer.hpp"
#include "common/drop_facts.hpp"
#include "crypto/envelope.hpp"
#include "test_support/random_bytes.hpp"

namespace glimra::client {
namespace {

// Reads `source` to its end in reads of `read_size` bytes.
Result<std::string> readAll(ByteSource& source, std::size_t read_size) {
  std::string text;
  std::string buffer(read_size, '\0');
  while (true) {
    Result<std::size_t> read = source.Read(buffer);
    if (!read.ok()) return read.error();
    if (read.value() == 0) return text;
    text.append(buffer, 0, read.value());
  }
}

TEST(EnvelopeSource, GivesTheEnvelopeOfThePayloadJsonAtItsKnownLength) {
  std::mt19937 generator(21);
  const std::string key(32, 'k');
  for (std::size_t size : {0, 1, 2, 49151, 49152, 49153, 3 * 49152, 200001}) {
    const std::string data = RandomBytes(size, generator);
    for (std::size_t read_size : {1000, 32768}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", reads of " + std::to_string(read_size));
      MemorySource file(data);
      Result<EnvelopeSource> source = EnvelopeSource::Start(file, "r\xc3\xa9port <1>.bin", key);
      ASSERT_TRUE(source.ok());
      Result<std::string> text = readAll(source.value(), read_size);
      ASSERT_TRUE(text.ok()) << text.error().Message;
      EXPECT_EQ(
          static_cast<std::int64_t>(text.value().size()),
          EnvelopeSource::TextLength("r\xc3\xa9port <1>.bin", static_cast<std::int64_t>(size)));
      Result<std::string> opened = crypto::Decrypt(text.value(), key);
      ASSERT_TRUE(opened.ok());
      EXPECT_TRUE(opened.value() == WritePayloadJson({"r\xc3\xa9port <1>.bin", data}));
    }
  }
}

// A source that never ends, as a file that keeps growing while it is read.
class EndlessSource final : public ByteSource {
 public:
  Result<std::size_t> Read(std::span<char> buffer) override {
    std::fill(buffer.begin(), buffer.end(), 'g');
    return buffer.size();
  }
};

TEST(EnvelopeSource, StopsWithTheLimitOnceTheDataPassesIt) {
  EndlessSource file;
  Result<EnvelopeSource> source = EnvelopeSource::Start(file, "grows.log", std::string(32, 'k'));
  ASSERT_TRUE(source.ok());
  Result<std::string> text = readAll(source.value(), 32768);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Kind, ErrorKind::kTooLarge);
  EXPECT_EQ(text.error().Message, "Error: File exceeds 10MB limit.\n");
  ASSERT_TRUE(source.value().Failure().has_value());
}

// The daemon's default cap is the sealed size of the largest drop: a file of the limit whose name
// of the longest length escapes to the longest text. Sealing such a file gives exactly that many
// bytes of text, and no name of that length gives more.
TEST(EnvelopeSource, TheLargestDropSealsToTheDefaultCapExactly) {
  const std::string data(static_cast<std::size_t>(kMaxPlaintextSize), 'T');
  const std::string key(32, 'k');
  std::string separators;  // U+2028, three bytes, escaped as six characters.
  for (int i = 0; i < 85; ++i) separators += "\xe2\x80\xa8";
  struct Case {
    const char* Name;
    std::string Filename;
    bool Longest;  // Escapes to the longest text a name of this length can.
  };
  const Case cases[] = {
      {"every byte a \"<\"", std::string(kMaxNameLength, '<'), true},
      {"every byte a control", std::string(kMaxNameLength, '\x01'), true},
      {"every byte invalid UTF-8", std::string(kMaxNameLength, '\xff'), true},
      {"line separators, two bytes of text each", separators, false},
      {"plain letters", std::string(kMaxNameLength, 'a'), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    ASSERT_EQ(static_cast<std::int64_t>(test.Filename.size()), kMaxNameLength);
    MemorySource file(data);
    Result<EnvelopeSource> source = EnvelopeSource::Start(file, test.Filename, key);
    ASSERT_TRUE(source.ok());
    Result<std::string> text = readAll(source.value(), 32768);
    ASSERT_TRUE(text.ok()) << text.error().Message;
    auto sealed = static_cast<std::int64_t>(text.value().size());
    EXPECT_EQ(sealed, EnvelopeSource::TextLength(test.Filename, kMaxPlaintextSize));
    if (test.Longest) {
      EXPECT_EQ(sealed, kMaxSealedSize);
    } else {
      EXPECT_LT(sealed, kMaxSealedSize);
    }
  }
}

}  // namespace
}  // namespace glimra::client
