#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace glimra::client {

// Something that gives bytes on request, in the manner of read(2).
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Fills the front of `buffer` with up to buffer.size() bytes and returns how many it wrote. A
  // count of 0 for a non-empty buffer means the end of the data. An error means the source broke
  // off; its message says why.
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// The bytes of a buffer that the caller owns and keeps alive, given out in order. The end of the
// data is reported by a read of its own that delivers nothing.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : rest_(data) {}

  Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
};

// A byte source that counts what passes through it from `Reader` and redraws the progress bar on
// `Output` after every read, including a read that delivers nothing or fails. The bar is a carriage
// return, then in cyan "Progress: [" + 20 cells of "=" and "-" + "] " + the percent with two
// decimals + "%", and a line break when exactly `Total` bytes have been read. A count beyond
// `Total` draws a full bar and a percent above 100; a `Total` of 0 or less counts as already
// reached.
struct TrackedReader final : ByteSource {
  TrackedReader(ByteSource& reader, std::int64_t total, std::FILE* output = stdout)
      : Reader(&reader), Total(total), Output(output) {}

  // Reads from `Reader` and gives back its count, end or error unchanged.
  Result<std::size_t> Read(std::span<char> buffer) override;

  ByteSource* Reader;          // The wrapped source; not owned.
  std::int64_t Total;          // The number of bytes expected, as the creator guesses it.
  std::int64_t BytesRead = 0;  // The bytes delivered so far.
  std::FILE* Output;           // Where the bar is drawn; not owned.
};

}  // namespace glimra::client
