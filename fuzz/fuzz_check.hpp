#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the fuzzer with a message when a property every input must keep does not hold; libFuzzer
// then keeps the input that broke it.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
