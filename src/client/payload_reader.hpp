#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/payload.hpp"
#include "common/result.hpp"

namespace glimra::client {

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
