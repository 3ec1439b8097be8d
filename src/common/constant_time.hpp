#pragma once

#include <cstddef>
#include <string_view>

namespace glimra {

// Whether `a` and `b` hold the same bytes, in a time that depends on their lengths only, never on
// where they first differ: for comparing a secret with what a peer presented. Texts of different
// lengths are unequal.
inline bool EqualInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(a[i]) ^
                                                          static_cast<unsigned char>(b[i])));
  }
  return difference == 0;
}

}  // namespace glimra
