#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::crypto {

// The two RFC 4648 alphabets. Both are always padded with "=".
enum class Base64Alphabet {
  kStandard,  // "+" and "/" for the values 62 and 63.
  kUrlSafe,   // "-" and "_" for the values 62 and 63.
};

// Returns the length of the padded text for `byte_count` bytes: 4 * ceil(byte_count / 3).
constexpr std::size_t Base64EncodedLength(std::size_t byte_count) {
  return (byte_count + 2) / 3 * 4;
}

// Appends the padded base64 text of `bytes` to `output`. The caller may reserve
// `output.size() + Base64EncodedLength(bytes.size())` beforehand so that nothing is reallocated.
void AppendBase64(std::string& output, std::string_view bytes, Base64Alphabet alphabet);

// Returns the padded base64 text of `bytes`.
std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet);

// Decodes padded base64 text. Carriage returns and line feeds anywhere are skipped; what remains
// must be whole groups of four characters of `alphabet`, with "=" only as the last one or two
// characters of the text. Unused bits of the last group need not be zero. The empty text gives
// no bytes. Any other text fails with kInvalidInput.
Result<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet);

// Decodes padded base64 text that arrives in pieces, with the rules of `DecodeBase64` applied to
// the concatenation of all pieces. Bytes are appended to the output string given at construction,
// which must outlive the decoder. Non-copyable: it holds a reference to that string.
class Base64Decoder {
 public:
  Base64Decoder(std::string& output, Base64Alphabet alphabet);
  Base64Decoder(const Base64Decoder&) = delete;
  Base64Decoder& operator=(const Base64Decoder&) = delete;

  // Decodes the next piece of text. Returns false once the text so far cannot be the start of
  // valid text; the output then holds an unspecified part of the bytes.
  [[nodiscard]] bool Feed(std::string_view text);

  // Ends the text. Returns false when it stopped inside a group of four characters.
  [[nodiscard]] bool Finish();

  // Forgets all text fed so far, ready for a new text. The output string is left as it is.
  void Reset();

 private:
  // Decodes one character the slow way: line breaks, padding and errors.
  bool feedCharacter(unsigned char character, char*& write);

  std::string& output_;
  // Four lookup tables, one per position in a group, holding each character's value already
  // shifted into place; characters outside the alphabet have bits above the low 24 set.
  const std::array<std::array<std::uint32_t, 256>, 4>* tables_;
  char value62_;  // The characters for the values 62 and 63 in this alphabet.
  char value63_;
  std::array<std::uint8_t, 4> pending_{};
  std::size_t pending_count_ = 0;
  std::size_t padding_count_ = 0;
  bool failed_ = false;
};

}  // namespace glimra::crypto
