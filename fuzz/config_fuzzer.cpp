// Settings JSON: decoding never fails, whatever the document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  glimra::server::Config config =
      glimra::server::DecodeConfig({reinterpret_cast<const char*>(data), size});
  (void)config;
  return 0;
}
