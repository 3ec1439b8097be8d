#include "store/item_id.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "crypto/random.hpp"

namespace glimra::store {
namespace {

// Appends `bytes` as lower-case hexadecimal digits, two per byte.
void appendHex(std::string& out, std::span<const unsigned char> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
}

}  // namespace

Result<std::string> NewItemId() {
  // Random bytes are drawn for many ids at once and handed out 16 at a time: the random source
  // costs a system call or more per draw, which would weigh on every upload.
  constexpr std::size_t kIdsPerDraw = 64;
  thread_local std::array<unsigned char, 16 * kIdsPerDraw> drawn{};
  thread_local std::size_t used = drawn.size();
  if (used == drawn.size()) {
    if (Result<void> filled = crypto::FillRandom(drawn); !filled.ok()) return filled.error();
    used = 0;
  }
  std::array<unsigned char, 16> bytes{};
  std::copy_n(drawn.begin() + static_cast<std::ptrdiff_t>(used), bytes.size(), bytes.begin());
  // What was handed out is not kept.
  crypto::Wipe(std::span(drawn).subspan(used, bytes.size()));
  used += bytes.size();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
  std::string id;
  id.reserve(36);
  std::size_t offset = 0;
  for (std::size_t group : {4, 2, 2, 2, 6}) {
    if (offset != 0) id.push_back('-');
    appendHex(id, std::span(bytes).subspan(offset, group));
    offset += group;
  }
  return id;
}

}  // namespace glimra::store
