/*
 * Fills buffers from OpenSSL's random generator and wipes them through OPENSSL_cleanse.
 */
#include "crypto/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace glimra::crypto {

Result<void> FillRandom(std::span<unsigned char> out) {
  // RAND_bytes takes an int: larger spans are filled in parts.
  while (!out.empty()) {
    std::size_t part = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(part)) != 1) {
      return Error::Internal("the random source failed");
    }
    // 3,000,000,000 bytes take two rounds, 2,147,483,647 and then 852,516,353; an empty span
    // succeeds without a call to RAND_bytes.
    out = out.subspan(part);
  }
  return {};
}

void Wipe(std::span<unsigned char> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void Wipe(std::span<char> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace glimra::crypto
