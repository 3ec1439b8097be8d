#include "server/metrics.hpp"

#include <charconv>
#include <string_view>

namespace glimra::server {
namespace {

constexpr std::array<std::string_view, 5> kUploadLabels = {"stored", "refused", "busy", "failed",
                                                           "abandoned"};
constexpr std::array<std::string_view, 6> kTakeLabels = {"taken",     "not_found", "failed",
                                                        "forbidden", "deleted",   "locked"};
constexpr std::array<std::string_view, 6> kRefusalLabels = {
    "too_large", "malformed", "upload_budget", "no_room", "connection_limit", "address_limit"};
constexpr std::array<std::string_view, 2> kEvictionLabels = {"idle", "silent"};
constexpr std::array<std::string_view, 3> kRouteLabels = {"upload", "download", "other"};

void appendFamily(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// One sample line: the name, the labels as written (possibly empty) and the value.
template <typename Number>
void appendSample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  char digits[32];
  auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(" ").append(digits, written.ptr).append("\n");
}

std::string label(std::string_view name, std::string_view value) {
  std::string text(name);
  text.append("=\"").append(value).append("\"");
  return text;
}

}  // namespace

void Metrics::CountUpload(Upload outcome, std::int64_t bytes_received) {
  Shard& shard = shards_[shardOfThisThread()];
  shard.Values[kUploads + static_cast<std::size_t>(outcome)].fetch_add(1,
                                                                       std::memory_order_relaxed);
  if (bytes_received > 0) {
    shard.Values[kBytesReceived].fetch_add(bytes_received, std::memory_order_relaxed);
  }
}

void Metrics::CountTake(Take outcome, std::int64_t bytes_sent) {
  Shard& shard = shards_[shardOfThisThread()];
  shard.Values[kTakes + static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  if (bytes_sent > 0) shard.Values[kBytesSent].fetch_add(bytes_sent, std::memory_order_relaxed);
}

void Metrics::CountRequest(RequestKind kind, std::chrono::nanoseconds duration) {
  std::int64_t nanoseconds = duration.count();
  std::size_t bucket = 0;
  while (bucket < kBucketBounds.size() && nanoseconds > kBucketBounds[bucket]) ++bucket;
  std::size_t histogram = kHistograms + static_cast<std::size_t>(kind) * kHistogramSize;
  Shard& shard = shards_[shardOfThisThread()];
  shard.Values[histogram + bucket].fetch_add(1, std::memory_order_relaxed);
  shard.Values[histogram + kBuckets].fetch_add(nanoseconds, std::memory_order_relaxed);
}

std::int64_t Metrics::total(std::size_t value) const {
  std::int64_t sum = 0;
  for (const Shard& shard : shards_) sum += shard.Values[value].load(std::memory_order_relaxed);
  return sum;
}

std::size_t Metrics::shardOfThisThread() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

std::string Metrics::Render(const StoreFigures& store) const {
  std::string out;
  out.reserve(4096);

  appendFamily(out, "glimra_uploads_total", "counter", "Upload requests by outcome.");
  for (std::size_t outcome = 0; outcome < kUploadOutcomes; ++outcome) {
    appendSample(out, "glimra_uploads_total", label("outcome", kUploadLabels[outcome]),
                 total(kUploads + outcome));
  }
  appendFamily(out, "glimra_takes_total", "counter", "Takes and deletes of an item by outcome.");
  for (std::size_t outcome = 0; outcome < kTakeOutcomes; ++outcome) {
    appendSample(out, "glimra_takes_total", label("outcome", kTakeLabels[outcome]),
                 total(kTakes + outcome));
  }
  appendFamily(out, "glimra_refusals_total", "counter",
               "Requests and connections turned away, by cause.");
  for (std::size_t cause = 0; cause < kRefusalCauses; ++cause) {
    appendSample(out, "glimra_refusals_total", label("cause", kRefusalLabels[cause]),
                 total(kRefusals + cause));
  }
  appendFamily(out, "glimra_evictions_total", "counter",
               "Connections closed to make room for new ones at the connection limit, by reason.");
  for (std::size_t reason = 0; reason < kEvictionReasons; ++reason) {
    appendSample(out, "glimra_evictions_total", label("reason", kEvictionLabels[reason]),
                 total(kEvictions + reason));
  }
  appendFamily(out, "glimra_received_bytes_total", "counter",
               "Upload body bytes received, stored or not.");
  appendSample(out, "glimra_received_bytes_total", "", total(kBytesReceived));
  appendFamily(out, "glimra_sent_bytes_total", "counter", "Item bytes sent by takes.");
  appendSample(out, "glimra_sent_bytes_total", "", total(kBytesSent));
  if (store.ItemsStored) {
    appendFamily(out, "glimra_items_stored", "gauge", "Items in the store now.");
    appendSample(out, "glimra_items_stored", "", *store.ItemsStored);
  }
  appendFamily(out, "glimra_uploads_in_flight", "gauge", "Uploads whose body is being received.");
  appendSample(out, "glimra_uploads_in_flight", "", total(kUploadsInFlight));
  if (store.SweepRemovals) {
    appendFamily(out, "glimra_sweep_removed_total", "counter",
                 "Expired items and leftovers the sweep removed.");
    appendSample(out, "glimra_sweep_removed_total", "", *store.SweepRemovals);
  }
  appendFamily(out, "glimra_connections_open", "gauge", "Connections being served.");
  appendSample(out, "glimra_connections_open", "", total(kConnectionsOpen));

  constexpr std::string_view kDuration = "glimra_request_duration_seconds";
  appendFamily(out, kDuration, "histogram",
               "Time from a request's parsed header to the end of its reply, by route.");
  for (std::size_t kind = 0; kind < kRequestKinds; ++kind) {
    std::size_t histogram = kHistograms + kind * kHistogramSize;
    std::string route = label("route", kRouteLabels[kind]);
    // The count is the sum of the buckets read here, so that it always equals the "+Inf" bucket.
    std::int64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
      cumulative += total(histogram + bucket);
      std::string_view bound = bucket < kBucketLabels.size() ? kBucketLabels[bucket] : "+Inf";
      appendSample(out, std::string(kDuration) + "_bucket", route + "," + label("le", bound),
                   cumulative);
    }
    double seconds = static_cast<double>(total(histogram + kBuckets)) / 1e9;
    appendSample(out, std::string(kDuration) + "_sum", route, seconds);
    appendSample(out, std::string(kDuration) + "_count", route, cumulative);
  }
  return out;
}

}  // namespace glimra::server
