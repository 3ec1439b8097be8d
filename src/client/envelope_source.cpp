/*
 * Produces a drop's envelope text on demand, so a file can be uploaded without being held whole.
 * Start seals the opening of the payload JSON; each refill then encodes and seals one piece of
 * data, and a last one finishes the seal. Read hands out the pending text and refills only when it
 * is used up. The first failure is kept and ends the stream.
 */
#include "client/envelope_source.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/console_text.hpp"
#include "client/payload_writer.hpp"
#include "common/drop_facts.hpp"
#include "crypto/base64.hpp"
#include "crypto/random.hpp"

namespace glimra::client {
namespace {

// The file is read in pieces of this many bytes; a multiple of 3 keeps each piece's base64 free
// of padding.
constexpr std::size_t kDataPiece = std::size_t{3} * 16 * 1024;

}  // namespace

Result<EnvelopeSource> EnvelopeSource::Start(ByteSource& data, std::string_view filename,
                                             std::string_view key) {
  std::string text;
  Result<crypto::EnvelopeSealer> sealer = crypto::EnvelopeSealer::Start(key, text);
  if (!sealer.ok()) return sealer.error();
  // `text` already holds whatever the sealer wrote on starting, and must come out ahead of the
  // sealed JSON.
  EnvelopeSource source(data, std::move(sealer).value(), std::move(text));
  std::string head = PayloadJsonHead(filename);
  if (Result<void> sealed = source.sealer_.Update(head, source.text_); !sealed.ok()) {
    return sealed.error();
  }
  return source;
}

std::int64_t EnvelopeSource::TextLength(std::string_view filename, std::int64_t data_size) {
  // Works from sizes alone, so the length is known before any data is read; nonce and tag are
  // encoded together with the JSON.
  std::size_t json = PayloadJsonLength(filename, static_cast<std::size_t>(data_size));
  return static_cast<std::int64_t>(
      crypto::Base64EncodedLength(crypto::kNonceSize + json + crypto::kTagSize));
}

Result<void> EnvelopeSource::refill() {
  text_.clear();
  offset_ = 0;
  // Finishing takes a call of its own, after the JSON tail has been sealed.
  if (data_ended_) {
    if (Result<void> sealed = sealer_.Finish(text_); !sealed.ok()) return sealed;
    finished_ = true;
    return {};
  }
  // Fill a whole piece (or reach the end), so that base64 padding comes only at the very end.
  data_piece_.resize(kDataPiece);
  // A short read does not end a piece: 30000 bytes and then 19152 make one of 49152. A file of
  // exactly that size shows its end only on the next refill, which encodes no data and adds just
  // the tail.
  std::size_t filled = 0;
  while (filled < kDataPiece) {
    Result<std::size_t> read =
        data_->Read(std::span(data_piece_.data() + filled, kDataPiece - filled));
    if (!read.ok()) return read.error();
    if (read.value() == 0) {
      data_ended_ = true;
      break;
    }
    filled += read.value();
    data_size_ += static_cast<std::int64_t>(read.value());
    // Tested after each read, so an oversized source stops early; exactly kMaxPlaintextSize bytes
    // still pass.
    if (data_size_ > kMaxPlaintextSize) return ConsoleError({.Kind = FailureKind::kFileTooLarge});
  }
  json_piece_.clear();
  crypto::AppendBase64(json_piece_, std::string_view(data_piece_.data(), filled),
                       crypto::Base64Alphabet::kStandard);
  crypto::Wipe(std::span(data_piece_).first(filled));
  if (data_ended_) json_piece_.append(kPayloadJsonTail);
  Result<void> sealed = sealer_.Update(json_piece_, text_);
  crypto::Wipe(json_piece_);
  return sealed;
}

Result<std::size_t> EnvelopeSource::Read(std::span<char> buffer) {
  if (failure_) return *failure_;
  // Loops because a refill may add no text, and returning 0 then would look like the end.
  while (offset_ == text_.size() && !finished_) {
    if (Result<void> refilled = refill(); !refilled.ok()) {
      failure_ = refilled.error();
      return *failure_;
    }
  }
  std::size_t count = std::min(buffer.size(), text_.size() - offset_);
  if (count > 0) std::memcpy(buffer.data(), text_.data() + offset_, count);
  offset_ += count;
  return count;
}

}  // namespace glimra::client
