#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace glimra::bench {

// The two body sizes measured: a small file and the largest file a drop takes.
inline constexpr std::int64_t kSmall = 1024;
inline constexpr std::int64_t kLarge = 10 * 1024 * 1024;

// Returns `count` pseudo-random bytes, the same for the same count.
inline std::string RandomBytes(std::int64_t count) {
  std::mt19937_64 generator(static_cast<std::uint64_t>(count));
  std::string bytes(static_cast<std::size_t>(count), '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t value = generator();
    for (std::size_t j = 0; j < 8 && i + j < bytes.size(); ++j) {
      bytes[i + j] = static_cast<char>(value >> (8 * j));
    }
  }
  return bytes;
}

}  // namespace glimra::bench
