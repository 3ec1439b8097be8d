#include "client/progress.hpp"

#include <algorithm>
#include <cstring>

namespace glimra::client {

namespace {

constexpr int kBarCells = 20;

// Draws the bar for `reader`'s counts on its output, as TrackedReader describes it.
void printProgress(const TrackedReader& reader) {
  double percent = reader.Total > 0 ? static_cast<double>(reader.BytesRead) /
                                          static_cast<double>(reader.Total) * 100.0
                                    : 100.0;
  // The clamp keeps the bar at its width when the count passes the guessed total.
  int filled = static_cast<int>(std::clamp(percent / 100.0 * kBarCells, 0.0, double{kBarCells}));
  char bar[kBarCells + 1];
  std::memset(bar, '=', static_cast<std::size_t>(filled));
  std::memset(bar + filled, '-', static_cast<std::size_t>(kBarCells - filled));
  bar[kBarCells] = '\0';
  (void)std::fprintf(reader.Output, "\r\x1b[36mProgress: [%s] %.2f%%\x1b[0m", bar, percent);
  if (reader.BytesRead == reader.Total) (void)std::fputc('\n', reader.Output);
  // The bar has no line break most of the time, so it would otherwise wait in the buffer.
  (void)std::fflush(reader.Output);
}

}  // namespace

Result<std::size_t> MemorySource::Read(std::span<char> buffer) {
  std::size_t count = std::min(buffer.size(), rest_.size());
  if (count > 0) std::memcpy(buffer.data(), rest_.data(), count);
  rest_.remove_prefix(count);
  return count;
}

Result<std::size_t> TrackedReader::Read(std::span<char> buffer) {
  Result<std::size_t> result = Reader->Read(buffer);
  if (result.ok()) BytesRead += static_cast<std::int64_t>(result.value());
  printProgress(*this);
  return result;
}

}  // namespace glimra::client
