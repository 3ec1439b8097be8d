/*
 * Finds a key's cluster slot by cutting the key down to its hash tag, if any, and reducing a
 * bit-by-bit CRC.
 */
#include "store/key_slot.hpp"

namespace glimra::store {

std::uint16_t Crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (char c : bytes) {
    crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

int KeySlot(std::string_view key) {
  if (std::size_t open = key.find('{'); open != std::string_view::npos) {
    std::size_t close = key.find('}', open + 1);
    // "{u}a" is hashed as "u", but "{}a" whole, since there `close` is just `open + 1`.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kClusterSlots;
}

}  // namespace glimra::store
