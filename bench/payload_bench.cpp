/*
 * Times the conversion of a named payload of random bytes to JSON and back, each direction at two
 * sizes, with the input built before the timed loop so that its cost stays out of the figure.
 */
#include <benchmark/benchmark.h>

#include "bench_data.hpp"
#include "client/payload_reader.hpp"
#include "client/payload_writer.hpp"

namespace glimra::bench {
namespace {

// Bytes per second count the file's bytes (the record's data), not the longer JSON.
void PayloadJsonWrite(benchmark::State& state) {
  const client::SecurePayload payload{"report <final>.pdf", RandomBytes(state.range(0))};
  for (auto _ : state) {
    std::string json = client::WritePayloadJson(payload);
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(PayloadJsonWrite)->Arg(kSmall)->Arg(kLarge);

void PayloadJsonRead(benchmark::State& state) {
  const std::string json =
      client::WritePayloadJson({"report <final>.pdf", RandomBytes(state.range(0))});
  for (auto _ : state) {
    Result<client::SecurePayload> payload = client::ReadPayloadJson(json);
    if (!payload.ok()) {
      // SkipWithError does not leave the loop by itself, so the break has to follow it.
      state.SkipWithError("reading failed");
      break;
    }
    benchmark::DoNotOptimize(payload.value().Data.data());
  }
  // Counts the payload's range(0) bytes per iteration rather than json.size(), so this rate
  // compares directly with the write benchmark's.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(PayloadJsonRead)->Arg(kSmall)->Arg(kLarge);

}  // namespace
}  // namespace glimra::bench
