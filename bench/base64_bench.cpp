/*
 * Times URL-safe Base64 encoding and decoding at both body sizes, with the input made before the
 * timed loop so that its cost stays out of the figures.
 */
#include <benchmark/benchmark.h>

#include "bench_data.hpp"
#include "crypto/base64.hpp"

namespace glimra::bench {
namespace {

// Bytes per second count the raw bytes, on both sides of the codec.
void Base64Encode(benchmark::State& state) {
  const std::string bytes = RandomBytes(state.range(0));
  for (auto _ : state) {
    std::string text = crypto::EncodeBase64(bytes, crypto::Base64Alphabet::kUrlSafe);
    // Without this the compiler could drop the encoding, as nothing else reads the text.
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Base64Encode)->Arg(kSmall)->Arg(kLarge);

void Base64Decode(benchmark::State& state) {
  const std::string text =
      crypto::EncodeBase64(RandomBytes(state.range(0)), crypto::Base64Alphabet::kUrlSafe);
  for (auto _ : state) {
    Result<std::string> bytes = crypto::DecodeBase64(text, crypto::Base64Alphabet::kUrlSafe);
    if (!bytes.ok()) {
      state.SkipWithError("decoding failed");
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      break;
    }
    benchmark::DoNotOptimize(bytes.value().data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Base64Decode)->Arg(kSmall)->Arg(kLarge);

}  // namespace
}  // namespace glimra::bench
