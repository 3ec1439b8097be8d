#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace glimra {

// Returns `count` bytes drawn from `generator`, so that a seeded test sees the same bytes each run.
inline std::string RandomBytes(std::size_t count, std::mt19937& generator) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(count, '\0');
  for (char& value : bytes) value = static_cast<char>(byte(generator));
  return bytes;
}

}  // namespace glimra
