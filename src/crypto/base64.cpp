/*
 * Encodes bytes as padded base64 and decodes it again, in the standard or the URL-safe alphabet,
 * with lookup tables built at compile time. Both directions hand longer input to an AVX2 routine
 * where there is one to use, go on in eight-byte steps and finish in smaller ones. The decoder
 * takes text in pieces and keeps an unfinished group between calls to Feed; what its fast loops
 * refuse goes through feedCharacter, one character at a time. Finish must follow the last piece,
 * since it writes the bytes of a padded group and reports a group cut short.
 */
#include "crypto/base64.hpp"

#include <bit>
#include <cstring>

#include "crypto/base64_avx2.hpp"

namespace glimra::crypto {
namespace {

using EncodeTable = std::array<char, 64>;
// Every pair of characters for a 12-bit value, so that a group of three bytes takes two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;
using DecodeTables = std::array<std::array<std::uint32_t, 256>, 4>;

// Decoded values, shifted into place, stay within the low 24 bits, so the top byte is free to mark
// a bad character. The mark survives the OR of four lookups, and one test covers the whole group.
constexpr std::uint32_t kInvalid = 0xff000000U;

constexpr EncodeTable makeEncodeTable(char value62, char value63) {
  EncodeTable table{};
  constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < kLetters.size(); ++i) {
    table[i] = kLetters[i];
  }
  table[62] = value62;
  table[63] = value63;
  return table;
}

// The index is two six-bit values side by side: 0x4d6 is 19 and 22, which gives "TW" in either
// alphabet.
constexpr PairTable makePairTable(const EncodeTable& single) {
  PairTable table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    table[value] = {single[value >> 6], single[value & 0x3f]};
  }
  return table;
}

// One table for each place in a group, with the shift already applied, so that ORing the four
// lookups of "TWFu" gives 0x4d616e, the bytes of "Man".
constexpr DecodeTables makeDecodeTables(const EncodeTable& single) {
  DecodeTables tables{};
  for (auto& table : tables) {
    table.fill(kInvalid);
  }
  for (std::uint32_t value = 0; value < single.size(); ++value) {
    const auto character = static_cast<unsigned char>(single[value]);
    tables[0][character] = value << 18;
    tables[1][character] = value << 12;
    tables[2][character] = value << 6;
    tables[3][character] = value;
  }
  return tables;
}

constexpr EncodeTable kStandardSingle = makeEncodeTable('+', '/');
constexpr EncodeTable kUrlSafeSingle = makeEncodeTable('-', '_');
constexpr PairTable kStandardPairs = makePairTable(kStandardSingle);
constexpr PairTable kUrlSafePairs = makePairTable(kUrlSafeSingle);
constexpr DecodeTables kStandardDecode = makeDecodeTables(kStandardSingle);
constexpr DecodeTables kUrlSafeDecode = makeDecodeTables(kUrlSafeSingle);

// Reorders a word loaded from memory so that the first byte is the most significant.
std::uint64_t bigEndian(std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap64(word);
  } else {
    return word;
  }
}

const DecodeTables& decodeTablesFor(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kStandard ? kStandardDecode : kUrlSafeDecode;
}

}  // namespace

// The text is added behind what output already holds. The bytes must not be a view of output
// itself, because the resize may move its buffer.
void AppendBase64(std::string& output, std::string_view bytes, Base64Alphabet alphabet) {
  const bool standard = alphabet == Base64Alphabet::kStandard;
  const EncodeTable& single = standard ? kStandardSingle : kUrlSafeSingle;
  const PairTable& pairs = standard ? kStandardPairs : kUrlSafePairs;

  const std::size_t start = output.size();
  output.resize(start + Base64EncodedLength(bytes.size()));
  char* write = output.data() + start;
  const auto* read = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t remaining = bytes.size();

  if (remaining >= 28 && HasAvx2()) {
    const std::size_t done = EncodeBase64Avx2(read, remaining, write, single[62], single[63]);
    read += done;
    remaining -= done;
    // Three bytes read are four characters written, so write stays in step only while done is a
    // multiple of 3.
    write += done / 3 * 4;
  }
  // Six bytes at a time through one 8-byte load while at least 8 bytes remain to be read.
  for (; remaining >= 8; remaining -= 6, read += 6, write += 8) {
    std::uint64_t word = 0;
    // Only the top 48 bits are used, as four 12-bit indexes; the last two bytes loaded are read
    // again in the next step.
    std::memcpy(&word, read, sizeof word);
    word = bigEndian(word);
    std::memcpy(write, pairs[(word >> 52) & 0xfff].data(), 2);
    std::memcpy(write + 2, pairs[(word >> 40) & 0xfff].data(), 2);
    std::memcpy(write + 4, pairs[(word >> 28) & 0xfff].data(), 2);
    std::memcpy(write + 6, pairs[(word >> 16) & 0xfff].data(), 2);
  }
  for (; remaining >= 3; remaining -= 3, read += 3, write += 4) {
    const std::uint32_t group =
        (std::uint32_t{read[0]} << 16) | (std::uint32_t{read[1]} << 8) | std::uint32_t{read[2]};
    std::memcpy(write, pairs[group >> 12].data(), 2);
    std::memcpy(write + 2, pairs[group & 0xfff].data(), 2);
  }
  // The missing bytes count as zero bits: a lone "M" (0x4d) gives the values 19 and 16, so "TQ==",
  // and "Ma" gives "TWE=".
  if (remaining == 1) {
    const std::uint32_t group = std::uint32_t{read[0]} << 16;
    write[0] = single[group >> 18];
    write[1] = single[(group >> 12) & 0x3f];
    write[2] = '=';
    write[3] = '=';
  } else if (remaining == 2) {
    const std::uint32_t group = (std::uint32_t{read[0]} << 16) | (std::uint32_t{read[1]} << 8);
    write[0] = single[group >> 18];
    write[1] = single[(group >> 12) & 0x3f];
    write[2] = single[(group >> 6) & 0x3f];
    write[3] = '=';
  }
}

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet) {
  std::string text;
  AppendBase64(text, bytes, alphabet);
  return text;
}

Result<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet) {
  std::string bytes;
  Base64Decoder decoder(bytes, alphabet);
  // Finish is needed even when Feed succeeds: "TQ" passes Feed but lacks its padding. Bytes
  // decoded before a failure are dropped with the local string.
  if (!decoder.Feed(text) || !decoder.Finish()) {
    return Error::InvalidInput("invalid base64 text");
  }
  return bytes;
}

// Decoded bytes go straight into the caller's string, which must therefore outlive the decoder.
Base64Decoder::Base64Decoder(std::string& output, Base64Alphabet alphabet)
    : output_(output),
      tables_(&decodeTablesFor(alphabet)),
      value62_(alphabet == Base64Alphabet::kStandard ? '+' : '-'),
      value63_(alphabet == Base64Alphabet::kStandard ? '/' : '_') {}

// Makes the decoder ready for a new text, also after a failure. Output already written stays, and
// the next text is added behind it.
void Base64Decoder::Reset() {
  pending_count_ = 0;
  padding_count_ = 0;
  failed_ = false;
}

// A failure lasts until Reset: later calls return false without looking at their text. The bytes
// decoded before the bad character remain in the output.
bool Base64Decoder::Feed(std::string_view text) {
  if (failed_) {
    return false;
  }
  // The bytes of this text and of up to three pending characters fit, with room for the bytes past
  // the end of the output that the stores of the fast paths overwrite (2 for the eight-byte store,
  // 4 for the sixteen-byte one).
  constexpr std::size_t kSlack = 8;
  const std::size_t start = output_.size();
  // For example, three pending characters and 5 new ones complete two groups, 6 bytes, while 5 / 4
  // * 3 + 8 makes room for 11.
  output_.resize(start + text.size() / 4 * 3 + kSlack);
  char* const begin = output_.data();
  char* write = begin + start;

  const auto& tables = *tables_;
  const auto* read = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = read + text.size();
  while (read != end) {
    // Whole groups without line breaks or padding take the fast path.
    if (pending_count_ == 0 && padding_count_ == 0) {
      if (end - read >= 32 && HasAvx2()) {
        const std::size_t done = DecodeBase64Avx2(read, static_cast<std::size_t>(end - read),
                                                  write, value62_, value63_);
        read += done;
        write += done / 4 * 3;
      }
      while (end - read >= 8) {
        const std::uint32_t first =
            tables[0][read[0]] | tables[1][read[1]] | tables[2][read[2]] | tables[3][read[3]];
        const std::uint32_t second =
            tables[0][read[4]] | tables[1][read[5]] | tables[2][read[6]] | tables[3][read[7]];
        // A line break, padding or a bad character ends this loop. The four-character loop may
        // still take the first group, and feedCharacter then decides on the character itself.
        if (((first | second) & kInvalid) != 0) {
          break;
        }
        // The two 24-bit groups fill the top 48 bits, so after reordering their six bytes come
        // first in memory. The two zero bytes behind them are overwritten by later output or cut
        // off by the final resize.
        const std::uint64_t word =
            bigEndian((std::uint64_t{first} << 40) | (std::uint64_t{second} << 16));
        std::memcpy(write, &word, sizeof word);
        write += 6;
        read += 8;
      }
      while (end - read >= 4) {
        const std::uint32_t group =
            tables[0][read[0]] | tables[1][read[1]] | tables[2][read[2]] | tables[3][read[3]];
        if ((group & kInvalid) != 0) {
          break;
        }
        write[0] = static_cast<char>(group >> 16);
        write[1] = static_cast<char>(group >> 8);
        write[2] = static_cast<char>(group);
        write += 3;
        read += 4;
      }
      if (read == end) {
        break;
      }
    }
    // After a line break between groups the fast loops resume at once; one inside a group keeps
    // them off until the group has been completed here.
    if (!feedCharacter(*read, write)) {
      failed_ = true;
      break;
    }
    ++read;
  }
  output_.resize(static_cast<std::size_t>(write - begin));
  return !failed_;
}

bool Base64Decoder::feedCharacter(unsigned char character, char*& write) {
  // Line breaks are skipped wherever they stand, even inside a group or after the padding.
  if (character == '\r' || character == '\n') {
    return true;
  }
  if (padding_count_ > 0) {
    // Only a second "=" may follow the first, and only to complete the group.
    if (character != '=' || pending_count_ + padding_count_ >= 4) {
      return false;
    }
    ++padding_count_;
    return true;
  }
  if (character == '=') {
    // "=" stands only in the third or fourth place of a group.
    if (pending_count_ < 2) {
      return false;
    }
    padding_count_ = 1;
    return true;
  }
  // The last table holds values without a shift. The mark has to be tested before the value is
  // narrowed to a byte, which would turn it into a valid 0.
  const std::uint32_t value = (*tables_)[3][character];
  if ((value & kInvalid) != 0) {
    return false;
  }
  pending_[pending_count_++] = static_cast<std::uint8_t>(value);
  if (pending_count_ == 4) {
    const std::uint32_t group = (std::uint32_t{pending_[0]} << 18) |
                                (std::uint32_t{pending_[1]} << 12) |
                                (std::uint32_t{pending_[2]} << 6) | std::uint32_t{pending_[3]};
    write[0] = static_cast<char>(group >> 16);
    write[1] = static_cast<char>(group >> 8);
    write[2] = static_cast<char>(group);
    write += 3;
    pending_count_ = 0;
  }
  return true;
}

bool Base64Decoder::Finish() {
  if (failed_) {
    return false;
  }
  if (padding_count_ == 0) {
    // Without padding the text must end on a whole group, as empty text does.
    return pending_count_ == 0;
  }
  if (pending_count_ + padding_count_ != 4) {
    return false;
  }
  // With two pending characters, pending_[2] may be left over from an earlier group. It reaches
  // only bits 6 to 11, below the one byte that is taken in that case.
  const std::uint32_t group = (std::uint32_t{pending_[0]} << 18) |
                              (std::uint32_t{pending_[1]} << 12) |
                              (std::uint32_t{pending_[2]} << 6);
  output_.push_back(static_cast<char>(group >> 16));
  if (pending_count_ == 3) {
    output_.push_back(static_cast<char>(group >> 8));
  }
  // A finished text takes nothing more: any later character is after the padding.
  pending_count_ = 4;
  return true;
}

}  // namespace glimra::crypto
