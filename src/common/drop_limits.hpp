#pragma once

#include <cstdint>
#include <string_view>

namespace glimra {

// What a drop may hold, and so how large the sealed text of the largest drop is. The daemon's
// default cap on an upload is that size, so that every drop a sender may make goes through.

// The largest file a drop takes, in bytes (10 MiB).
inline constexpr std::int64_t kMaxFileSize = 10485760;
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

constexpr std::int64_t paddedBase64Length(std::int64_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace drop_size

// The length of the envelope text (padded base64url of the sealed blob) of a file of `file_size`
// bytes whose name is `escaped_name_length` bytes once escaped for the payload JSON.
constexpr std::int64_t SealedTextLength(std::int64_t file_size, std::int64_t escaped_name_length) {
  std::int64_t json = drop_size::kJsonFrame + escaped_name_length +
                      drop_size::paddedBase64Length(file_size);
  return drop_size::paddedBase64Length(json + drop_size::kSealOverhead);
}

// The longest sealed text a sender makes: a file of kMaxFileSize bytes whose kMaxNameLength-byte
// name escapes to the longest possible text. About 16/9 of the file, since the data passes
// through base64 twice.
inline constexpr std::int64_t kMaxSealedSize =
    SealedTextLength(kMaxFileSize, kMaxNameLength * drop_size::kLongestEscapePerByte);

}  // namespace glimra
