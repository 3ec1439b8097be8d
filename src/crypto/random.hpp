#pragma once

#include <span>

#include "common/result.hpp"

namespace glimra::crypto {

// Fills `out` from the cryptographic random source. Fails with kInternal when the source does.
Result<void> FillRandom(std::span<unsigned char> out);

// Overwrites `bytes` with zeros in a way the compiler may not leave out as a dead store: for
// secrets and plaintext that are about to be freed or reused.
void Wipe(std::span<unsigned char> bytes);
void Wipe(std::span<char> bytes);

}  // namespace glimra::crypto
