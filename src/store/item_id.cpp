#include "store/item_id.hpp"

#include <openssl/rand.h>

#include <array>

#include "common/hex.hpp"

namespace glimra::store {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool IsItemId(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

Result<std::string> NewItemId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error::Internal("the random source failed");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
  std::string id;
  id.reserve(36);
  std::size_t offset = 0;
  for (std::size_t group : {4, 2, 2, 2, 6}) {
    if (offset != 0) id.push_back('-');
    AppendHex(id, std::span(bytes).subspan(offset, group));
    offset += group;
  }
  return id;
}

}  // namespace glimra::store
