#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_client.hpp"
#include "client/payload_reader.hpp"
#include "client/saved_file.hpp"
#include "common/result.hpp"
#include "crypto/envelope.hpp"

namespace glimra::client {

// A download is kept as envelope text in a private spool and its seal is checked on the way in,
// the plaintext dropped; only once the whole text is known good is it opened again from the
// spool, for real. So nothing of a drop that does not open is ever written anywhere.

// Takes the download body: writes the envelope text to `spool` and checks its seal under `key` as
// it arrives. Non-copyable.
class SpoolingSink final : public ByteSink {
 public:
  SpoolingSink(PrivateFile& spool, std::string_view key) : spool_(spool), opener_(key) {}
  SpoolingSink(const SpoolingSink&) = delete;
  SpoolingSink& operator=(const SpoolingSink&) = delete;

  Result<void> Write(std::string_view bytes) override;

  // Whether the whole text was padded base64url and its tag checks out under the key.
  bool Authentic();

 private:
  PrivateFile& spool_;
  crypto::EnvelopeOpener opener_;
  std::string scratch_;
  bool failed_ = false;
};

// Opens the spooled envelope text again under `key` and hands the plaintext, piece by piece, to
// `take`; each piece is wiped once taken. Fails when the spool cannot be read, the text does not
// open, or `take` fails (with its error).
Result<void> ReplayPlaintext(PrivateFile& spool, std::string_view key,
                             const std::function<Result<void>(std::string_view)>& take);

// Opens the authentic text in the spool as a payload record, writing its data to `data`, and
// returns the received name; nothing when the plaintext is no payload record (a legacy text).
// Fails when the spool cannot be read or `data` fails.
Result<std::optional<std::string>> OpenRecord(PrivateFile& spool, std::string_view key,
                                              PayloadDataSink& data);

}  // namespace glimra::client
