#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/progress.hpp"
#include "common/result.hpp"
#include "crypto/envelope.hpp"

namespace glimra::client {

// The envelope text of a drop, made while it is read: the file's bytes are pulled from a source
// piece by piece, written into the payload JSON and sealed, so that memory stays bounded by a few
// pieces whatever the file's size. Non-copyable.
class EnvelopeSource final : public ByteSource {
 public:
  // Reads the data from `data` (not owned) for a file called `filename`; seals under `key`. Fails
  // as `EnvelopeSealer::Start` does.
  static Result<EnvelopeSource> Start(ByteSource& data, std::string_view filename,
                                      std::string_view key);

  EnvelopeSource(EnvelopeSource&&) = default;
  EnvelopeSource& operator=(EnvelopeSource&&) = default;

  // Returns the length of the envelope text for a file called `filename` of `data_size` bytes.
  static std::int64_t TextLength(std::string_view filename, std::int64_t data_size);

  // Gives the next bytes of the envelope text. Fails when the data source fails, and with
  // kTooLarge and the console's words for FailureKind::kFileTooLarge once the data passes
  // kMaxPlaintextSize bytes (a file that grew while it was read); the failure is kept for
  // `Failure`.
  Result<std::size_t> Read(std::span<char> buffer) override;

  // The failure that ended the text, if one did.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  EnvelopeSource(ByteSource& data, crypto::EnvelopeSealer sealer, std::string text)
      : data_(&data), sealer_(std::move(sealer)), text_(std::move(text)) {}

  // Makes the next piece of text once everything made so far has been given out.
  Result<void> refill();

  ByteSource* data_;
  crypto::EnvelopeSealer sealer_;
  std::string text_;  // Envelope text made but not yet given out, from `offset_` on.
  std::size_t offset_ = 0;
  std::string data_piece_;
  std::string json_piece_;
  std::int64_t data_size_ = 0;
  bool data_ended_ = false;
  bool finished_ = false;
  std::optional<Error> failure_;
};

}  // namespace glimra::client
