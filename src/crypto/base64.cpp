#include "crypto/base64.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define GLIMRA_BASE64_AVX2 1
#endif

namespace glimra::crypto {
namespace {

using EncodeTable = std::array<char, 64>;
// Every pair of characters for a 12-bit value, so that a group of three bytes takes two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;
using DecodeTables = std::array<std::array<std::uint32_t, 256>, 4>;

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

constexpr PairTable makePairTable(const EncodeTable& single) {
  PairTable table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    table[value] = {single[value >> 6], single[value & 0x3f]};
  }
  return table;
}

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

#if GLIMRA_BASE64_AVX2
// The AVX2 paths work through 24 bytes (32 characters) at a time, in the manner described by
// Wojciech Muła and Daniel Lemire ("Faster Base64 Encoding and Decoding using AVX2 Instructions"):
// each 128-bit lane turns 12 bytes into 16 characters and back. They are chosen at run time, so
// the program still runs on processors without AVX2.

bool hasAvx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// Encodes whole blocks of 24 bytes while at least 28 remain (each block loads 16 bytes from its
// 12th byte on) and returns how many bytes it took; writes 4 characters for every 3.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const unsigned char* read,
                                                       std::size_t remaining, char* write,
                                                       char value62, char value63) {
  // Per 6-bit value: its offset to the character, picked by a reduced index (see below).
  const __m256i offsets = _mm256_setr_epi8(
      71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, static_cast<char>(value62 - 62),
      static_cast<char>(value63 - 63), 65, 0, 0, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4,
      static_cast<char>(value62 - 62), static_cast<char>(value63 - 63), 65, 0, 0);
  // Spreads each group of three bytes over four, in the order the multiplications below expect.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  std::size_t done = 0;
  for (; remaining - done >= 28; done += 24, read += 24, write += 32) {
    __m256i in = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(read + 12)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(read)));
    in = _mm256_shuffle_epi8(in, spread);
    // Moves the four 6-bit values of each group into the low bits of four bytes.
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(high, low);
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
    __m256i reduced = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    reduced = _mm256_or_si256(reduced, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, reduced), values);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(write), text);
  }
  return done;
}

// The lookups of the vector decoder, each indexed by a nibble of the character. A character is
// in the alphabet when Low[its low nibble] and High[its high nibble] share no bit: each bit stands
// for one pattern of low nibbles that a row of 16 characters does not take. Offset[its high
// nibble] turns a letter or digit into its value; the two other characters get theirs apart.
struct VectorDecodeTables {
  std::array<char, 16> Low{};
  std::array<char, 16> High{};
  std::array<char, 16> Offset{};
};

constexpr VectorDecodeTables makeVectorDecodeTables(const EncodeTable& single) {
  std::array<std::uint16_t, 16> taken{};  // Per row, the low nibbles in the alphabet.
  for (char character : single) {
    const auto value = static_cast<unsigned char>(character);
    taken[value >> 4] = static_cast<std::uint16_t>(taken[value >> 4] | (1U << (value & 0xf)));
  }
  VectorDecodeTables tables;
  std::array<std::uint16_t, 8> patterns{};
  std::size_t pattern_count = 0;
  for (std::size_t row = 0; row < 16; ++row) {
    const auto refused = static_cast<std::uint16_t>(~taken[row]);
    std::size_t bit = 0;
    while (bit < pattern_count && patterns[bit] != refused) ++bit;
    if (bit == pattern_count) {
      if (pattern_count == patterns.size()) throw "more than eight row patterns";
      patterns[pattern_count++] = refused;
    }
    tables.High[row] = static_cast<char>(1U << bit);
    for (std::size_t low = 0; low < 16; ++low) {
      if ((refused >> low & 1U) != 0) {
        tables.Low[low] = static_cast<char>(tables.Low[low] | static_cast<char>(1U << bit));
      }
    }
  }
  tables.Offset[3] = 52 - '0';
  tables.Offset[4] = tables.Offset[5] = -'A';
  tables.Offset[6] = tables.Offset[7] = 26 - 'a';
  return tables;
}

constexpr VectorDecodeTables kStandardVectorDecode = makeVectorDecodeTables(kStandardSingle);
constexpr VectorDecodeTables kUrlSafeVectorDecode = makeVectorDecodeTables(kUrlSafeSingle);

const VectorDecodeTables& vectorTables(char value62) {
  return value62 == '+' ? kStandardVectorDecode : kUrlSafeVectorDecode;
}

__attribute__((target("avx2"))) __m256i broadcast(const std::array<char, 16>& table) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

// Decodes blocks of 32 characters while they hold only characters of the alphabet and returns how
// many characters it took; writes 3 bytes for every 4, and up to 4 bytes past the last of them.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* read,
                                                       std::size_t remaining, char* write,
                                                       const VectorDecodeTables& tables,
                                                       char value62, char value63) {
  const __m256i low_table = broadcast(tables.Low);
  const __m256i high_table = broadcast(tables.High);
  const __m256i offset_table = broadcast(tables.Offset);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  for (; remaining - done >= 32; done += 32, read += 32, write += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(read));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_table, low),
                            _mm256_shuffle_epi8(high_table, high))) {
      break;
    }
    __m256i offset = _mm256_shuffle_epi8(offset_table, high);
    offset = _mm256_blendv_epi8(offset, _mm256_set1_epi8(static_cast<char>(62 - value62)),
                                _mm256_cmpeq_epi8(text, _mm256_set1_epi8(value62)));
    offset = _mm256_blendv_epi8(offset, _mm256_set1_epi8(static_cast<char>(63 - value63)),
                                _mm256_cmpeq_epi8(text, _mm256_set1_epi8(value63)));
    const __m256i values = _mm256_add_epi8(text, offset);
    // Joins pairs of 6-bit values into 12 bits, then pairs of those into 24 bits per group.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_shuffle_epi8(groups, gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(write), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(write + 12), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}
#endif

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

void AppendBase64(std::string& output, std::string_view bytes, Base64Alphabet alphabet) {
  const bool standard = alphabet == Base64Alphabet::kStandard;
  const EncodeTable& single = standard ? kStandardSingle : kUrlSafeSingle;
  const PairTable& pairs = standard ? kStandardPairs : kUrlSafePairs;

  const std::size_t start = output.size();
  output.resize(start + Base64EncodedLength(bytes.size()));
  char* write = output.data() + start;
  const auto* read = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t remaining = bytes.size();

#if GLIMRA_BASE64_AVX2
  if (remaining >= 28 && hasAvx2()) {
    const std::size_t done = encodeAvx2(read, remaining, write, single[62], single[63]);
    read += done;
    remaining -= done;
    write += done / 3 * 4;
  }
#endif
  // Six bytes at a time through one 8-byte load while at least 8 bytes remain to be read.
  for (; remaining >= 8; remaining -= 6, read += 6, write += 8) {
    std::uint64_t word = 0;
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
  if (!decoder.Feed(text) || !decoder.Finish()) {
    return Error::InvalidInput("invalid base64 text");
  }
  return bytes;
}

Base64Decoder::Base64Decoder(std::string& output, Base64Alphabet alphabet)
    : output_(output),
      tables_(&decodeTablesFor(alphabet)),
      value62_(alphabet == Base64Alphabet::kStandard ? '+' : '-'),
      value63_(alphabet == Base64Alphabet::kStandard ? '/' : '_') {}

void Base64Decoder::Reset() {
  pending_count_ = 0;
  padding_count_ = 0;
  failed_ = false;
}

bool Base64Decoder::Feed(std::string_view text) {
  if (failed_) {
    return false;
  }
  // The bytes of this text and of up to three pending characters fit, with room for the bytes past
  // the end of the output that the stores of the fast paths overwrite (2 for the eight-byte store,
  // 4 for the sixteen-byte one).
  constexpr std::size_t kSlack = 8;
  const std::size_t start = output_.size();
  output_.resize(start + text.size() / 4 * 3 + kSlack);
  char* const begin = output_.data();
  char* write = begin + start;

  const auto& tables = *tables_;
  const auto* read = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = read + text.size();
  while (read != end) {
    // Whole groups without line breaks or padding take the fast path.
    if (pending_count_ == 0 && padding_count_ == 0) {
#if GLIMRA_BASE64_AVX2
      if (end - read >= 32 && hasAvx2()) {
        const std::size_t done = decodeAvx2(read, static_cast<std::size_t>(end - read), write,
                                            vectorTables(value62_), value62_, value63_);
        read += done;
        write += done / 4 * 3;
      }
#endif
      while (end - read >= 8) {
        const std::uint32_t first =
            tables[0][read[0]] | tables[1][read[1]] | tables[2][read[2]] | tables[3][read[3]];
        const std::uint32_t second =
            tables[0][read[4]] | tables[1][read[5]] | tables[2][read[6]] | tables[3][read[7]];
        if (((first | second) & kInvalid) != 0) {
          break;
        }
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
    return pending_count_ == 0;
  }
  if (pending_count_ + padding_count_ != 4) {
    return false;
  }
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
