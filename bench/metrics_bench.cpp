#include <benchmark/benchmark.h>

#include "server/metrics.hpp"

namespace glimra::bench {
namespace {

using server::Metrics;

// What the HTTP server adds to one upload request: its timer (two reads of the steady clock), the
// gauge of uploads in flight and the count of its outcome and bytes. With two threads, both bump
// the one shared Metrics as two event loops do.
void MetricsPerUploadRequest(benchmark::State& state) {
  static Metrics metrics;
  for (auto _ : state) {
    server::RequestTimer timer(metrics);
    timer.SetKind(Metrics::RequestKind::kUpload);
    server::GaugeHold in_flight(metrics, Metrics::Gauge::kUploadsInFlight);
    metrics.CountUpload(Metrics::Upload::kStored, 1024);
  }
}
BENCHMARK(MetricsPerUploadRequest)->Threads(1)->Threads(2);

// A scrape of /metrics, without the store's figures.
void MetricsRender(benchmark::State& state) {
  Metrics metrics;
  for (auto _ : state) {
    std::string page = metrics.Render({});
    benchmark::DoNotOptimize(page.data());
  }
}
BENCHMARK(MetricsRender);

}  // namespace
}  // namespace glimra::bench
