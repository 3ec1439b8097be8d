#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/drop_facts.hpp"
#include "common/result.hpp"

namespace glimra::client {

// The record sealed in every drop: the sent file's name (the last element of its path) and its
// complete contents.
struct SecurePayload {
  std::string Filename;
  std::string Data;
};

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

// Reads payload JSON. Keys match without regard to ASCII letter case, other keys are ignored and
// of repeated keys the last counts. "filename" is a string (null keeps the name read so far, in
// which invalid UTF-8 is replaced by U+FFFD); "data" is padded standard base64 or null (no bytes).
// The document `null` gives an empty record. Anything else fails with kInvalidInput and the
// message "does not decode": the caller then takes the text as a legacy text payload.
Result<SecurePayload> ReadPayloadJson(std::string_view json);

// Where a `PayloadReader` puts the bytes of "data" as they are decoded.
class PayloadDataSink {
 public:
  virtual ~PayloadDataSink() = default;
  // Forgets every byte written so far: a later "data" (or a null one) replaces an earlier one.
  virtual Result<void> Restart() = 0;
  virtual Result<void> Write(std::string_view bytes) = 0;
};

// Reads payload JSON that arrives in pieces, by the rules of `ReadPayloadJson` (either key order),
// handing the bytes of "data" to a sink as they are decoded, so that no piece of the document is
// held longer than it takes to decode it. Only the name is kept. Non-copyable.
class PayloadReader {
 public:
  explicit PayloadReader(PayloadDataSink& sink);
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;
  ~PayloadReader();

  // Reads the next piece. Fails with kInvalidInput and "does not decode" once the text so far
  // cannot start a payload record, or with the sink's own error when the sink fails.
  Result<void> Feed(std::string_view json);

  // Ends the document and gives the name read; fails as `Feed` does.
  Result<std::string> Finish();

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace glimra::client
