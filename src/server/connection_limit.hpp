#pragma once

// What the HTTP service does at its connection limit: which connection makes room for a newcomer,
// and how many connections one source may hold.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "server/address_share.hpp"
#include "server/config.hpp"
#include "server/connection.hpp"
#include "server/metrics.hpp"

namespace glimra::server {

// What the listener has closed to make room since it last said so.
struct EvictionLog {
  std::size_t Idle = 0;
  std::size_t Silent = 0;
  SteadyClock::time_point Last{};

  // Counts one eviction and, at most once a second, logs the count since the last line.
  void Count(Metrics::Eviction reason, std::size_t max_connections);
};

// At the connection limit: closes the connection that costs least to close (one kept alive
// between requests, the longest idle first, else one whose header is overdue by the grace),
// counting it. False when every connection is in the middle of a request.
boost::asio::awaitable<bool> makeRoom(
    const std::vector<std::unique_ptr<boost::asio::io_context>>& contexts,
    const std::vector<std::unique_ptr<LoopState>>& loops, std::size_t max_connections,
    Metrics& metrics, EvictionLog& log);

// The share of the connections each source holds, with the trusted addresses the settings name:
// `max_connections_per_address`, or by default a quarter of `max_connections` but at least 64.
std::unique_ptr<AddressShare> makeAddressShare(const Config& config, std::size_t max_connections);

}  // namespace glimra::server
