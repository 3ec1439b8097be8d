#pragma once

// Counts of the read and write system calls a test's thread makes, from /proc/thread-self/io.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace glimra {

// Whether a sanitizer's runtime is built in: it makes system calls of its own on the test's
// thread, so counts of calls say nothing about the code under test there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerRuntime = true;
#else
inline constexpr bool kSanitizerRuntime = false;
#endif
inline constexpr const char* kSanitizerRuntimeReason =
    "a sanitizer's runtime makes system calls of its own: counts of calls say nothing here";

// The read and write system calls the calling thread has made, as the kernel counts them.
struct CallCounts {
  std::int64_t Reads = 0;
  std::int64_t Writes = 0;
};

// The value of the field `name` ("syscr") in the text of /proc/thread-self/io, or -1.
inline std::int64_t fieldOf(std::string_view text, std::string_view name) {
  std::string key(name);
  key.append(": ");
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  std::int64_t value = -1;
  const char* begin = text.data() + at + key.size();
  std::from_chars(begin, text.data() + text.size(), value);
  return value;
}

// The calling thread's counts, read in one read call; nothing when the kernel does not keep them.
inline std::optional<CallCounts> threadCalls() {
  UniqueFd file(::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  char text[1024];
  ssize_t count = ::read(file.get(), text, sizeof text);
  if (count <= 0) return std::nullopt;
  std::string_view fields(text, static_cast<std::size_t>(count));
  CallCounts counts{fieldOf(fields, "syscr"), fieldOf(fields, "syscw")};
  if (counts.Reads < 0 || counts.Writes < 0) return std::nullopt;
  return counts;
}

// Runs `work` and gives what it gives; `calls` gets the calls it made on this thread, less those
// of reading the counts themselves (measured on a window with nothing in it).
template <typename Work>
auto countingCalls(CallCounts& calls, Work work) {
  CallCounts before = threadCalls().value();
  CallCounts empty_window = threadCalls().value();
  CallCounts start = threadCalls().value();
  auto result = work();
  CallCounts end = threadCalls().value();
  calls.Reads = end.Reads - start.Reads - (empty_window.Reads - before.Reads);
  calls.Writes = end.Writes - start.Writes - (empty_window.Writes - before.Writes);
  return result;
}

}  // namespace glimra
