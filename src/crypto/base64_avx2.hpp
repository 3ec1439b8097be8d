#pragma once

// The fast path of base64: AVX2 code that works through 24 bytes (32 characters) at a time. It is
// chosen at run time, so the program still runs on processors without AVX2; off x86-64 there is
// none, HasAvx2() is false and the two functions take nothing.

#include <cstddef>

namespace glimra::crypto {

// Whether this processor runs the AVX2 code.
bool HasAvx2();

// Encodes whole blocks of 24 bytes from `read` while at least 28 of `remaining` bytes remain (each
// block loads 16 bytes from its 12th byte on) and returns how many bytes it took; writes 4
// characters for every 3 to `write`. `value62` and `value63` are the alphabet's characters for the
// values 62 and 63. Only when HasAvx2().
std::size_t EncodeBase64Avx2(const unsigned char* read, std::size_t remaining, char* write,
                             char value62, char value63);

// Decodes blocks of 32 characters from `read` while they hold only characters of the alphabet
// (letters, digits, `value62` and `value63`) and returns how many characters it took; writes 3
// bytes for every 4 to `write`, and up to 4 bytes past the last of them. Only when HasAvx2().
std::size_t DecodeBase64Avx2(const unsigned char* read, std::size_t remaining, char* write,
                             char value62, char value63);

}  // namespace glimra::crypto
