/*
 * Checks a drop's seal while its envelope text streams into the spool, then reads that text back
 * and decrypts it a second time for use. The replay hands out plaintext before the closing tag
 * check, so the whole body must have gone through the sink and been found authentic first. The
 * record reader sits on top of the replay and parses the pieces as they come.
 */
#include "client/spooled_drop.hpp"

#include <utility>

#include "crypto/random.hpp"

namespace glimra::client {
namespace {

// Pieces read back from the spool.
constexpr std::size_t kSpoolPiece = 65536;

}  // namespace

Result<void> SpoolingSink::Write(std::string_view bytes) {
  if (Result<void> written = spool_.Write(bytes); !written.ok()) return written;
  // A bad seal doesn't fail the write: the text is still spooled, and only Authentic reports it.
  // An error from here means the spool failed.
  if (!failed_) {
    failed_ = !opener_.Update(bytes, scratch_).ok();
    crypto::Wipe(scratch_);
    scratch_.clear();
  }
  return {};
}

bool SpoolingSink::Authentic() {
  if (failed_) return false;
  bool authentic = opener_.Finish(scratch_).ok();
  crypto::Wipe(scratch_);
  return authentic;
}

Result<void> ReplayPlaintext(PrivateFile& spool, std::string_view key,
                             const std::function<Result<void>(std::string_view)>& take) {
  if (Result<void> rewound = spool.Rewind(); !rewound.ok()) return rewound;
  crypto::EnvelopeOpener opener(key);
  std::string text(kSpoolPiece, '\0');
  std::string plaintext;
  while (true) {
    Result<std::size_t> read = spool.Read(text);
    if (!read.ok()) return read.error();
    if (read.value() == 0) break;
    if (Result<void> opened = opener.Update(std::string_view(text.data(), read.value()), plaintext);
        !opened.ok()) {
      return opened;
    }
    if (Result<void> taken = take(std::string_view(plaintext)); !taken.ok()) return taken;
    crypto::Wipe(plaintext);
    plaintext.clear();
  }
  // The tag is judged only here, after `take` has had the earlier pieces; `take` then runs once
  // more, even if nothing is left.
  if (Result<void> opened = opener.Finish(plaintext); !opened.ok()) return opened;
  Result<void> taken = take(std::string_view(plaintext));
  crypto::Wipe(plaintext);
  return taken;
}

Result<std::optional<std::string>> OpenRecord(PrivateFile& spool, std::string_view key,
                                              PayloadDataSink& data) {
  PayloadReader reader(data);
  bool record = true;
  Result<void> replayed =
      ReplayPlaintext(spool, key, [&](std::string_view plaintext) -> Result<void> {
        // Later pieces are skipped, yet the replay runs to its end, so spool and seal errors still
        // surface.
        if (!record) return {};
        Result<void> fed = reader.Feed(plaintext);
        if (!fed.ok() && fed.error().Kind == ErrorKind::kInvalidInput) {
          record = false;  // The rest need not be read as JSON.
          return {};
        }
        return fed;
      });
  if (!replayed.ok()) return replayed.error();
  if (!record) return std::optional<std::string>();
  Result<std::string> filename = reader.Finish();
  if (!filename.ok()) {
    if (filename.error().Kind == ErrorKind::kInvalidInput) return std::optional<std::string>();
    return filename.error();
  }
  return std::optional<std::string>(std::move(filename).value());
}

}  // namespace glimra::client
