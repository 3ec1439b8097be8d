// Both alphabets, both decoders: the decoder that takes text in pieces agrees with the one that
// takes it whole, and decoding undoes encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"
#include "fuzz_check.hpp"

using glimra::crypto::Base64Alphabet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = data[0] % 32 + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  for (Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    auto whole = glimra::crypto::DecodeBase64(text, alphabet);

    std::string pieced;
    glimra::crypto::Base64Decoder decoder(pieced, alphabet);
    bool fed = true;
    for (std::size_t at = 0; at < text.size() && fed; at += piece_size) {
      fed = decoder.Feed(text.substr(at, piece_size));
    }
    fed = fed && decoder.Finish();
    FUZZ_CHECK(fed == whole.ok());
    if (!whole.ok()) continue;
    FUZZ_CHECK(pieced == whole.value());

    // The input's own bytes, encoded and decoded again.
    std::string encoded = glimra::crypto::EncodeBase64(text, alphabet);
    FUZZ_CHECK(encoded.size() == glimra::crypto::Base64EncodedLength(text.size()));
    auto decoded = glimra::crypto::DecodeBase64(encoded, alphabet);
    FUZZ_CHECK(decoded.ok() && decoded.value() == text);
  }
  return 0;
}
