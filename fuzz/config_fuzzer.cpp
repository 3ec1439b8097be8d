// Settings JSON: decoding never throws or crashes, whatever the document, and a document it accepts
// gives a retention and a sweep interval of more than zero.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "server/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  glimra::Result<glimra::server::Config> config =
      glimra::server::DecodeConfig({reinterpret_cast<const char*>(data), size}, "fuzz.json");
  if (config.ok()) {
    FUZZ_CHECK(config.value().Retention.count() > 0);
    FUZZ_CHECK(config.value().SweepInterval.count() > 0);
  }
  return 0;
}
