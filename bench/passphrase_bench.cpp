#include <benchmark/benchmark.h>

#include <string>

#include "crypto/passphrase.hpp"

namespace glimra::bench {
namespace {

// One derivation of a passphrase drop's key: the salt, scrypt at its fixed cost (64 MiB) and the
// final HKDF, as send, get and delete each run it once. The figure is the wait a user sees.
void PassphraseKey(benchmark::State& state) {
  const std::string key(32, 'k');
  for (auto _ : state) {
    Result<std::string> derived = crypto::DerivePassphraseKey(key, "correct horse battery staple");
    if (!derived.ok()) {
      state.SkipWithError("the derivation failed");
      break;
    }
    benchmark::DoNotOptimize(derived.value().data());
  }
}
BENCHMARK(PassphraseKey)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glimra::bench
