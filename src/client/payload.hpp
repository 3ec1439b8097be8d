#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::client {

// The record sealed in every drop: the sent file's name (the last element of its path) and its
// complete contents.
struct SecurePayload {
  std::string Filename;
  std::string Data;
};

// Returns the payload JSON of `payload`: compact, with the keys "filename" and "data" in that
// order. The name is escaped for safe embedding ("<", ">", "&", control characters, U+2028 and
// U+2029 as escapes; each byte that is not part of valid UTF-8 as \ufffd); the data is the padded
// standard base64 of the bytes, the empty string for no bytes.
std::string WritePayloadJson(const SecurePayload& payload);

// Reads payload JSON. Keys match without regard to ASCII letter case, other keys are ignored and
// of repeated keys the last counts. "filename" is a string (null keeps the name read so far, in
// which invalid UTF-8 is replaced by U+FFFD); "data" is padded standard base64 or null (no bytes).
// The document `null` gives an empty record. Anything else fails with kInvalidInput and the
// message "does not decode": the caller then takes the text as a legacy text payload.
Result<SecurePayload> ReadPayloadJson(std::string_view json);

}  // namespace glimra::client
