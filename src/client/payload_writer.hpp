#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/payload.hpp"

namespace glimra::client {

// The payload JSON is written in three parts, so that a file's data can be streamed between them:
// the head (up to the opening quote of "data"), the padded standard base64 of the data, the tail.

// Returns the head of the payload JSON for a file called `filename`, the name escaped as
// `WritePayloadJson` describes.
std::string PayloadJsonHead(std::string_view filename);

// The tail of the payload JSON: the closing quote of "data" and the closing brace.
inline constexpr std::string_view kPayloadJsonTail = "\"}";

// Returns the length of the payload JSON of a file called `filename` holding `data_size` bytes.
std::size_t PayloadJsonLength(std::string_view filename, std::size_t data_size);

// Returns the payload JSON of `payload`: compact, with the keys "filename" and "data" in that
// order. The name is escaped for safe embedding ("<", ">", "&", control characters, U+2028 and
// U+2029 as escapes; each byte that is not part of valid UTF-8 as \ufffd); the data is the padded
// standard base64 of the bytes, the empty string for no bytes.
std::string WritePayloadJson(const SecurePayload& payload);

}  // namespace glimra::client
