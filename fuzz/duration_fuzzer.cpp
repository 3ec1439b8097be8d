// Duration texts: any text is a duration or an error, and a duration's own canonical spelling in
// nanoseconds reads back as the same duration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "common/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = glimra::ParseDuration(text);
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().Message.empty());
    return 0;
  }
  auto again = glimra::ParseDuration(std::to_string(parsed.value().count()) + "ns");
  FUZZ_CHECK(again.ok() && again.value() == parsed.value());
  return 0;
}
