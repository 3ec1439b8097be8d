// Key texts and envelope texts: the opener that takes text in pieces agrees with the one that
// takes it whole, and what the sealer seals in pieces opens to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/envelope.hpp"
#include "fuzz_check.hpp"

namespace {

// Opens `text` under `key` in pieces of `piece_size`.
glimra::Result<std::string> openInPieces(std::string_view text, std::string_view key,
                                         std::size_t piece_size) {
  glimra::crypto::EnvelopeOpener opener(key);
  std::string plaintext;
  for (std::size_t at = 0; at < text.size(); at += piece_size) {
    if (auto fed = opener.Update(text.substr(at, piece_size), plaintext); !fed.ok()) {
      return fed.error();
    }
  }
  if (auto finished = opener.Finish(plaintext); !finished.ok()) return finished.error();
  return plaintext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = data[0] % 64 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A key text, then a zero byte, then an envelope text.
  std::size_t split = rest.find('\0');
  std::string_view key_text = rest.substr(0, split);
  std::string_view text =
      split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1);

  auto usable = glimra::crypto::DecodeUsableKeyText(key_text);
  if (usable.ok()) {
    std::size_t length = usable.value().size();
    FUZZ_CHECK(length == 16 || length == 24 || length == 32);
    auto again = glimra::crypto::DecodeKeyText(glimra::crypto::EncodeKeyText(usable.value()));
    FUZZ_CHECK(again.ok() && again.value() == usable.value());
  }
  auto key = glimra::crypto::DecodeKeyText(key_text);
  if (!key.ok()) return 0;

  auto whole = glimra::crypto::Decrypt(text, key.value());
  auto pieced = openInPieces(text, key.value(), piece_size);
  FUZZ_CHECK(whole.ok() == pieced.ok());
  if (whole.ok()) FUZZ_CHECK(whole.value() == pieced.value());
  if (!whole.ok()) FUZZ_CHECK(whole.error().Kind == pieced.error().Kind);

  // The text itself as a plaintext, sealed in pieces under a usable key.
  if (!usable.ok()) return 0;
  std::string sealed;
  auto sealer = glimra::crypto::EnvelopeSealer::Start(usable.value(), sealed);
  FUZZ_CHECK(sealer.ok());
  for (std::size_t at = 0; at < text.size(); at += piece_size) {
    FUZZ_CHECK(sealer.value().Update(text.substr(at, piece_size), sealed).ok());
  }
  FUZZ_CHECK(sealer.value().Finish(sealed).ok());
  auto opened = glimra::crypto::Decrypt(sealed, usable.value());
  FUZZ_CHECK(opened.ok() && opened.value() == text);
  return 0;
}
