#pragma once

#include <span>
#include <string>

namespace glimra {

// Appends `bytes` to `out` as lower-case hexadecimal digits, two per byte.
inline void AppendHex(std::string& out, std::span<const unsigned char> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
}

}  // namespace glimra
