#include "crypto/base64_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <cstdint>

// The method is the one described by Wojciech Muła and Daniel Lemire ("Faster Base64 Encoding and
// Decoding using AVX2 Instructions"): each 128-bit lane turns 12 bytes into 16 characters and back.

namespace glimra::crypto {

bool HasAvx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

__attribute__((target("avx2"))) std::size_t EncodeBase64Avx2(const unsigned char* read,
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

namespace {

// The lookups of the vector decoder, each indexed by a nibble of the character. A character is
// in the alphabet when Low[its low nibble] and High[its high nibble] share no bit: each bit stands
// for one pattern of low nibbles that a row of 16 characters does not take. Offset[its high
// nibble] turns a letter or digit into its value; the two other characters get theirs apart.
struct VectorDecodeTables {
  std::array<char, 16> Low{};
  std::array<char, 16> High{};
  std::array<char, 16> Offset{};
};

constexpr VectorDecodeTables makeVectorDecodeTables(char value62, char value63) {
  std::array<std::uint16_t, 16> taken{};  // Per row, the low nibbles in the alphabet.
  const auto take = [&taken](char character) {
    const auto value = static_cast<unsigned char>(character);
    taken[value >> 4] = static_cast<std::uint16_t>(taken[value >> 4] | (1U << (value & 0xf)));
  };
  for (char letter = 'A'; letter <= 'Z'; ++letter) take(letter);
  for (char letter = 'a'; letter <= 'z'; ++letter) take(letter);
  for (char digit = '0'; digit <= '9'; ++digit) take(digit);
  take(value62);
  take(value63);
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

constexpr VectorDecodeTables kStandardVectorDecode = makeVectorDecodeTables('+', '/');
constexpr VectorDecodeTables kUrlSafeVectorDecode = makeVectorDecodeTables('-', '_');

const VectorDecodeTables& vectorTables(char value62) {
  return value62 == '+' ? kStandardVectorDecode : kUrlSafeVectorDecode;
}

__attribute__((target("avx2"))) __m256i broadcast(const std::array<char, 16>& table) {
  return _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

}  // namespace

__attribute__((target("avx2"))) std::size_t DecodeBase64Avx2(const unsigned char* read,
                                                             std::size_t remaining, char* write,
                                                             char value62, char value63) {
  const VectorDecodeTables& tables = vectorTables(value62);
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

}  // namespace glimra::crypto

#else

namespace glimra::crypto {

bool HasAvx2() { return false; }

std::size_t EncodeBase64Avx2(const unsigned char*, std::size_t, char*, char, char) { return 0; }

std::size_t DecodeBase64Avx2(const unsigned char*, std::size_t, char*, char, char) { return 0; }

}  // namespace glimra::crypto

#endif
