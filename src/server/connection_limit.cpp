#include "server/connection_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "common/log.hpp"

namespace glimra::server {

namespace asio = boost::asio;

namespace {

// At the connection limit, a connection whose request header has not come whole for this long may
// be closed to make room for a new one.
constexpr std::chrono::seconds kSilentGrace{1};
// How many times a newcomer at the limit looks for a connection to close, when the one picked
// began a request before it could be closed.
constexpr int kEvictionTries = 3;

// Why a connection may be closed to make room for a new one now: it is kept alive and waits for
// its next request, or the header of its request has not come whole within the grace. Nothing
// when it is in the middle of a request.
std::optional<Metrics::Eviction> evictable(const Connection& connection,
                                           SteadyClock::time_point now) {
  if (connection.Evicted) return std::nullopt;
  if (idleBetweenRequests(connection)) return Metrics::Eviction::kIdle;
  if (awaitingHeader(connection) && now - connection.Since >= kSilentGrace) {
    return Metrics::Eviction::kSilent;
  }
  return std::nullopt;
}

// A connection one loop offers to close.
struct Candidate {
  Metrics::Eviction Reason = Metrics::Eviction::kIdle;
  SteadyClock::time_point Since{};
  std::uint64_t Serial = 0;
  std::size_t Loop = 0;
};

// Whether `a` is closed before `b`: idle connections before silent ones, the longest waiting first.
bool closedBefore(const Candidate& a, const Candidate& b) {
  if (a.Reason != b.Reason) return a.Reason == Metrics::Eviction::kIdle;
  return a.Since < b.Since;
}

// The connection of `loop` best closed to make room. Runs on the loop's thread.
std::optional<Candidate> bestCandidate(const LoopState& loop, std::size_t index) {
  SteadyClock::time_point now = SteadyClock::now();
  std::optional<Candidate> best;
  for (const Connection* connection : loop.Connections) {
    std::optional<Metrics::Eviction> reason = evictable(*connection, now);
    if (!reason) continue;
    Candidate candidate{*reason, connection->Since, connection->Serial, index};
    if (!best || closedBefore(candidate, *best)) best = candidate;
  }
  return best;
}

// Closes the connection `candidate` names, unless it has begun a request or ended since it was
// picked. Runs on the loop's thread.
bool evict(LoopState& loop, const Candidate& candidate) {
  SteadyClock::time_point now = SteadyClock::now();
  for (Connection* connection : loop.Connections) {
    if (connection->Serial != candidate.Serial) continue;
    if (evictable(*connection, now) != candidate.Reason) return false;
    connection->Evicted = true;
    connection->Link.Cancel();
    return true;
  }
  return false;
}

// Runs `work` on the thread of `context` and gives its result to the calling coroutine.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> onLoop(asio::io_context& context, Work work) {
  using Value = std::invoke_result_t<Work&>;
  co_return co_await asio::co_spawn(
      context, [work = std::move(work)]() mutable -> asio::awaitable<Value> { co_return work(); },
      asio::use_awaitable);
}

// The connections one source may hold, as the settings ask, for a server of `max_connections`.
std::size_t shareOfEachSource(const Config& config, std::size_t max_connections) {
  if (config.MaxConnectionsPerAddress >= 0) {
    return static_cast<std::size_t>(config.MaxConnectionsPerAddress);
  }
  return std::max<std::size_t>(64, max_connections / 4);
}

}  // namespace

void EvictionLog::Count(Metrics::Eviction reason, std::size_t max_connections) {
  ++(reason == Metrics::Eviction::kIdle ? Idle : Silent);
  SteadyClock::time_point now = SteadyClock::now();
  if (now - Last < std::chrono::seconds(1)) return;
  LogLine("http: at the limit of " + std::to_string(max_connections) + " connections, closed " +
          std::to_string(Idle) + " idle and " + std::to_string(Silent) +
          " silent ones to make room");
  Idle = Silent = 0;
  Last = now;
}

// At the connection limit: closes the connection that costs least to close (one kept alive
// between requests, the longest idle first, else one whose header is overdue by the grace),
// counting it. False when every connection is in the middle of a request.
asio::awaitable<bool> makeRoom(const std::vector<std::unique_ptr<asio::io_context>>& contexts,
                               const std::vector<std::unique_ptr<LoopState>>& loops,
                               std::size_t max_connections, Metrics& metrics, EvictionLog& log) {
  for (int attempt = 0; attempt < kEvictionTries; ++attempt) {
    std::optional<Candidate> best;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      std::optional<Candidate> offered =
          co_await onLoop(*contexts[i], [&loop = *loops[i], i] { return bestCandidate(loop, i); });
      if (offered && (!best || closedBefore(*offered, *best))) best = offered;
    }
    if (!best) co_return false;
    Candidate chosen = *best;
    if (co_await onLoop(*contexts[chosen.Loop],
                        [&loop = *loops[chosen.Loop], chosen] { return evict(loop, chosen); })) {
      metrics.CountEviction(chosen.Reason);
      log.Count(chosen.Reason, max_connections);
      co_return true;
    }
  }
  co_return false;
}

// The share of the connections each source holds, with the trusted addresses the settings name.
std::unique_ptr<AddressShare> makeAddressShare(const Config& config, std::size_t max_connections) {
  std::vector<PeerAddress> trusted;
  for (const std::string& text : config.TrustedAddresses) {
    // The settings were checked when they were read.
    if (std::optional<PeerAddress> address = ParsePeerAddress(text)) trusted.push_back(*address);
  }
  return std::make_unique<AddressShare>(shareOfEachSource(config, max_connections),
                                        std::move(trusted));
}

}  // namespace glimra::server
