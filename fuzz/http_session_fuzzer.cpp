// A whole connection fed raw bytes, cut into pieces, through the daemon's session code: whatever
// comes, the session ends, and what it sends is HTTP replies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "server/config.hpp"
#include "server/http_server.hpp"
#include "test_support/memory_store.hpp"
#include "test_support/memory_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte cuts the rest into pieces of that size (0: as much as is asked for).
  std::vector<std::size_t> pieces(data[0] == 0 ? 0 : size, data[0]);
  glimra::MemoryStream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                              std::move(pieces));
  static const glimra::server::Config config = [] {
    glimra::server::Config settings;
    settings.MaxFileSize = 1 << 16;
    settings.Web = true;
    return settings;
  }();
  // Ids handed out in order, so that an input can take what it uploaded.
  glimra::MemoryStore items(glimra::MemoryStore::Ids::kCounting);
  glimra::server::ServeStream(stream, config, items);
  const std::string& output = stream.Output();
  FUZZ_CHECK(output.empty() || output.compare(0, 7, "HTTP/1.") == 0);
  return 0;
}
