#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace glimra {

// The facts of a drop that the sender, the daemon and their tests share: the form of an item id,
// what a drop may hold, the size of the largest sealed text, and the piece in which an item's body
// moves. The page (src/web/) holds its own copies, in JavaScript.

// Whether `text` has the form of an item id: a version-4 UUID in canonical lower-case text, 36
// characters with "-" at offsets 8, 13, 18 and 23 and a lower-case hexadecimal digit everywhere
// else. The daemon makes ids of this form and takes no other; the sender trusts no other reply.
constexpr bool IsItemId(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (dash_place ? c != '-' : !hex_digit) return false;
  }
  return true;
}

// The largest file a drop takes, in bytes of plaintext (10 MiB): the sender refuses a larger one.
// Not the daemon's cap on an upload (the "max_file_size" setting), which counts sealed text and
// defaults to kMaxSealedSize below.
inline constexpr std::int64_t kMaxPlaintextSize = 10485760;
// The longest file name a drop takes, in bytes: the longest name of a file on the usual file
// systems (NAME_MAX).
inline constexpr std::int64_t kMaxNameLength = 255;

namespace drop_size {

// The payload JSON is {"filename":"NAME","data":"BASE64"}: these bytes surround the two values.
inline constexpr std::int64_t kJsonFrame =
    std::string_view(R"({"filename":")").size() + std::string_view(R"(","data":")").size() +
    std::string_view(R"("})").size();
// The most a byte of the name grows when escaped for the JSON: a control character, "<", ">",
// "&" or a byte of invalid UTF-8 becomes a six-character escape (\u00XX or \ufffd).
inline constexpr std::int64_t kLongestEscapePerByte = 6;
// A sealed blob adds a 12-byte nonce and a 16-byte tag to the payload JSON.
inline constexpr std::int64_t kSealOverhead = 12 + 16;

constexpr std::int64_t PaddedBase64Length(std::int64_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace drop_size

// The length of the envelope text (padded base64url of the sealed blob) of a file of `file_size`
// bytes whose name is `escaped_name_length` bytes once escaped for the payload JSON.
constexpr std::int64_t SealedTextLength(std::int64_t file_size, std::int64_t escaped_name_length) {
  std::int64_t json = drop_size::kJsonFrame + escaped_name_length +
                      drop_size::PaddedBase64Length(file_size);
  return drop_size::PaddedBase64Length(json + drop_size::kSealOverhead);
}

// The longest sealed text a sender makes: a file of kMaxPlaintextSize bytes whose
// kMaxNameLength-byte name escapes to the longest possible text. About 16/9 of the file, since the
// data passes through base64 twice. The daemon's default cap on an upload is this size, so that
// every drop a sender may make goes through.
inline constexpr std::int64_t kMaxSealedSize =
    SealedTextLength(kMaxPlaintextSize, kMaxNameLength * drop_size::kLongestEscapePerByte);

// The piece in which an item's body moves between the socket and the store (64 KiB): a take holds
// at most one piece of it in memory. The Redis store hands an item up to this size back whole.
inline constexpr std::size_t kPieceSize = std::size_t{64} * 1024;

}  // namespace glimra
