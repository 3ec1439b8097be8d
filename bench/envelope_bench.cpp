/*
 * Times envelope encryption and decryption at both body sizes under one fixed key, with data and
 * key made before the timed loop.
 */
#include <benchmark/benchmark.h>

#include "bench_data.hpp"
#include "crypto/envelope.hpp"

namespace glimra::bench {
namespace {

// Bytes per second count the plaintext, as `openssl speed` does.
void Encrypt(benchmark::State& state) {
  const std::string data = RandomBytes(state.range(0));
  const std::string key(crypto::kKeySize, 'k');
  for (auto _ : state) {
    Result<std::string> text = crypto::Encrypt(data, key);
    if (!text.ok()) {
      state.SkipWithError("sealing failed");
      break;
    }
    benchmark::DoNotOptimize(text.value().data());
  }
  // Ten iterations at kSmall report 10 * 1024 = 10240 bytes, whatever the length of the sealed
  // text.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Encrypt)->Arg(kSmall)->Arg(kLarge);

void Decrypt(benchmark::State& state) {
  const std::string key(crypto::kKeySize, 'k');
  // Sealed once, untimed, and opened again in each iteration; if sealing fails there is nothing to
  // open, so the function returns before the loop.
  Result<std::string> text = crypto::Encrypt(RandomBytes(state.range(0)), key);
  if (!text.ok()) {
    state.SkipWithError("sealing failed");
    return;
  }
  for (auto _ : state) {
    Result<std::string> data = crypto::Decrypt(text.value(), key);
    if (!data.ok()) {
      state.SkipWithError("opening failed");
      break;
    }
    benchmark::DoNotOptimize(data.value().data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Decrypt)->Arg(kSmall)->Arg(kLarge);

}  // namespace
}  // namespace glimra::bench
