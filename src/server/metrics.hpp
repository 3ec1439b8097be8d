#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "store/store.hpp"

namespace glimra::server {

// The daemon's counters, gauges and request-duration histograms, written in the Prometheus text
// format by Render. Every bump is one relaxed atomic add on a shard of the calling thread, so the
// event loops never write the same cache line; Render adds the shards up. All operations are safe
// to call from any thread.
class Metrics {
 public:
  // What became of an upload request.
  enum class Upload {
    kStored,     // 200: the item is stored.
    kRefused,    // 413 over the cap, or 400 for malformed body framing.
    kBusy,       // 503: no room for another upload now.
    kFailed,     // 500: the store could not keep it.
    kAbandoned,  // No reply: the client hung up, the body stalled or was too slow, the random
                 // source failed, or the daemon stopped.
  };
  // Why the daemon turned a request or a connection away.
  enum class Refusal {
    kTooLarge,         // 413: an upload over the cap.
    kMalformed,        // 400 or 431: a request or a body's framing that cannot be read safely.
    kUploadBudget,     // 503: the uploads in progress hold the whole upload budget.
    kNoRoom,           // 503: the store takes no uploads now (too little free space).
    kConnectionLimit,  // 503: as many connections as allowed are open, all of them busy.
    kAddressLimit,     // 503: the connection's source holds its whole share of connections.
  };
  // Why the daemon closed a connection to make room for a new one at the connection limit.
  enum class Eviction {
    kIdle,    // Kept alive, waiting for its next request.
    kSilent,  // Its request's header had not come whole after a grace.
  };
  // What became of a take (a GET of a download path with an id in item-id form) or of a delete
  // (a DELETE of one).
  enum class Take {
    kTaken,      // The item left the store and its bytes were sent.
    kNotFound,   // 404: never stored, taken before or expired.
    kFailed,     // The store could not hand it out, or the reply was cut short.
    kForbidden,  // 403: the token did not match (or, for a delete, the item has no verifier).
    kDeleted,    // 204: its sender deleted the item.
    kLocked,     // 429: too many guesses with the item's key locked it for a while.
  };
  // The routes whose request durations are kept apart.
  enum class RequestKind { kUpload, kDownload, kOther };
  // The values that go up and down.
  enum class Gauge {
    kConnectionsOpen,  // Connections being served.
    kUploadsInFlight,  // Uploads whose body is being received.
  };

  // What the store reports when the metrics are read; a figure it cannot give is left out.
  using StoreFigures = store::StoreFigures;

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Counts one upload request and the body bytes received for it, stored or not.
  void CountUpload(Upload outcome, std::int64_t bytes_received);
  // Counts one take and the item bytes sent for it.
  void CountTake(Take outcome, std::int64_t bytes_sent);
  // Counts one refusal for `cause`.
  void CountRefusal(Refusal cause) { add(kRefusals + static_cast<std::size_t>(cause), 1); }
  // Counts one connection closed for `reason`.
  void CountEviction(Eviction reason) { add(kEvictions + static_cast<std::size_t>(reason), 1); }
  // Counts one request of `kind` that took `duration` from its parsed header to its last byte.
  void CountRequest(RequestKind kind, std::chrono::nanoseconds duration);

  // Moves `gauge` up or down by one.
  void Raise(Gauge gauge) { add(gaugeValue(gauge), 1); }
  void Lower(Gauge gauge) { add(gaugeValue(gauge), -1); }

  // Returns every metric in the Prometheus text exposition format (version 0.0.4), each family
  // with its HELP and TYPE lines, ending with a newline.
  std::string Render(const StoreFigures& store) const;

  // The upper bounds of the duration histograms' buckets, in seconds as Render writes them, and in
  // nanoseconds. A last bucket, "+Inf", takes the rest.
  static constexpr std::array<const char*, 12> kBucketLabels = {
      "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025",
      "0.05",   "0.1",   "0.25",   "0.5",   "1",    "5"};
  static constexpr std::array<std::int64_t, 12> kBucketBounds = {
      500'000,    1'000'000,   2'500'000,   5'000'000,   10'000'000,    25'000'000,
      50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 5'000'000'000};

 private:
  static constexpr std::size_t kUploadOutcomes = 5;
  static constexpr std::size_t kTakeOutcomes = 6;
  static constexpr std::size_t kRefusalCauses = 6;
  static constexpr std::size_t kEvictionReasons = 2;
  static constexpr std::size_t kRequestKinds = 3;
  static constexpr std::size_t kBuckets = kBucketBounds.size() + 1;
  // A histogram is its buckets (not cumulative) and the sum of the durations in nanoseconds.
  static constexpr std::size_t kHistogramSize = kBuckets + 1;

  // Where each value lives in a shard.
  static constexpr std::size_t kUploads = 0;
  static constexpr std::size_t kTakes = kUploads + kUploadOutcomes;
  static constexpr std::size_t kRefusals = kTakes + kTakeOutcomes;
  static constexpr std::size_t kEvictions = kRefusals + kRefusalCauses;
  static constexpr std::size_t kBytesReceived = kEvictions + kEvictionReasons;
  static constexpr std::size_t kBytesSent = kBytesReceived + 1;
  static constexpr std::size_t kConnectionsOpen = kBytesSent + 1;
  static constexpr std::size_t kUploadsInFlight = kConnectionsOpen + 1;
  static constexpr std::size_t kHistograms = kUploadsInFlight + 1;
  static constexpr std::size_t kValues = kHistograms + kRequestKinds * kHistogramSize;
  static constexpr std::size_t kShards = 8;

  // The values one group of threads writes; a cache line of its own keeps the groups apart.
  struct alignas(64) Shard {
    std::array<std::atomic<std::int64_t>, kValues> Values{};
  };

  static constexpr std::size_t gaugeValue(Gauge gauge) {
    return gauge == Gauge::kConnectionsOpen ? kConnectionsOpen : kUploadsInFlight;
  }
  void add(std::size_t value, std::int64_t amount) {
    shards_[shardOfThisThread()].Values[value].fetch_add(amount, std::memory_order_relaxed);
  }
  // The sum of one value over all shards.
  std::int64_t total(std::size_t value) const;
  static std::size_t shardOfThisThread();

  std::array<Shard, kShards> shards_{};
};

// Holds one unit of a gauge for as long as it lives, however the scope is left. Not copyable.
class GaugeHold {
 public:
  GaugeHold(Metrics& metrics, Metrics::Gauge gauge) : metrics_(metrics), gauge_(gauge) {
    metrics_.Raise(gauge_);
  }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold() { metrics_.Lower(gauge_); }

 private:
  Metrics& metrics_;
  Metrics::Gauge gauge_;
};

// Times one request from its construction to its destruction and counts it then, under the kind
// set last. Not copyable.
class RequestTimer {
 public:
  explicit RequestTimer(Metrics& metrics)
      : metrics_(metrics), started_(std::chrono::steady_clock::now()) {}
  RequestTimer(const RequestTimer&) = delete;
  RequestTimer& operator=(const RequestTimer&) = delete;
  ~RequestTimer() { metrics_.CountRequest(kind_, std::chrono::steady_clock::now() - started_); }

  void SetKind(Metrics::RequestKind kind) { kind_ = kind; }

 private:
  Metrics& metrics_;
  std::chrono::steady_clock::time_point started_;
  Metrics::RequestKind kind_ = Metrics::RequestKind::kOther;
};

}  // namespace glimra::server
