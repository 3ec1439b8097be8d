#pragma once

#include <cstddef>
#include <string_view>

namespace glimra::client {

// Returns the length of the well-formed UTF-8 sequence at `text[index]` (1 to 4), or 0 when the
// byte there does not start one: overlong forms, surrogates and values above U+10FFFF are not.
inline std::size_t Utf8SequenceLength(std::string_view text, std::size_t index) {
  const auto byte_at = [&](std::size_t offset) {
    return static_cast<unsigned char>(text[index + offset]);
  };
  const auto is_continuation = [](unsigned char byte) { return (byte & 0xc0) == 0x80; };
  const unsigned char lead = byte_at(0);
  const std::size_t available = text.size() - index;
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    return available >= 2 && is_continuation(byte_at(1)) ? 2 : 0;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    if (available < 3) {
      return 0;
    }
    const unsigned char second = byte_at(1);
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    return second >= low && second <= high && is_continuation(byte_at(2)) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (available < 4) {
      return 0;
    }
    const unsigned char second = byte_at(1);
    const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
    return second >= low && second <= high && is_continuation(byte_at(2)) && is_continuation(byte_at(3))
               ? 4
               : 0;
  }
  return 0;
}

// The length of the sequence that the lead byte `lead` starts, or 0 when it starts none.
inline std::size_t Utf8LeadLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

}  // namespace glimra::client
