#pragma once

#include <cstdint>
#include <string_view>

namespace glimra::store {

// The slots of a Redis Cluster.
constexpr int kClusterSlots = 16384;

// The slot of `key` in a Redis Cluster: CRC16 (XMODEM) of the key modulo 16384, of only the hash
// tag when the key has one (the text between the first "{" and the first "}" after it, when that
// is not empty), so that keys of one tag share a slot.
int KeySlot(std::string_view key);

// CRC16 as Redis Cluster computes it: polynomial 0x1021, initial value 0, no reflection, no
// final XOR. Of "123456789" it is 0x31C3.
std::uint16_t Crc16(std::string_view bytes);

}  // namespace glimra::store
