#include "store/key_slot.hpp"

#include <gtest/gtest.h>

namespace glimra::store {
namespace {

// The published example of the checksum, and the hash tag's rules: only the first "{...}" counts,
// and only when it is not empty.
TEST(KeySlot, TakesTheChecksumOfTheHashTagWhenThereIsOne) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  EXPECT_EQ(Crc16(""), 0);
  const std::pair<const char*, int> cases[] = {
      {"123456789", 0x31C3},
      {"{123456789}", 0x31C3},
      {"glimra:{123456789}:verifier", 0x31C3},
      {"x{123456789}{other}", 0x31C3},
      // An empty tag is no tag: the whole key counts.
      {"foo{}{bar}", 8363},
      // The tag ends at the first "}" after the first "{".
      {"foo{{bar}}zap", 4015},
      {"{user1000}.following", 3443},
      {"glimra:{abc}", 7638},
  };
  for (const auto& [key, slot] : cases) EXPECT_EQ(KeySlot(key), slot) << key;
}

}  // namespace
}  // namespace glimra::store
