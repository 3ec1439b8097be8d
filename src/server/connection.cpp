#include "server/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glimra::server {

namespace asio = boost::asio;

namespace {

// How long a body may take before its average rate is held to the minimum.
constexpr std::chrono::seconds kBodyRateGrace{10};
// How often each loop looks for connections past their deadline.
constexpr std::chrono::milliseconds kReapInterval{250};
// How long a refused upload's connection keeps draining what the client still sends, so that the
// client reads the refusal instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};

bool transferring(const Connection& connection) {
  return connection.TransferStart != SteadyClock::time_point{};
}

// Nothing moves any more: the waits that follow are limited by the deadline set for them.
void endTransfer(Connection& connection) {
  connection.Stall = {};
  connection.TransferStart = {};
  connection.MinRate = 0;
}

// The moment past which the transfer in progress falls below its minimum average rate: the bytes
// moved so far buy `bytes / rate` seconds from its start, and no less than the grace.
SteadyClock::time_point rateDeadline(const Connection& connection) {
  if (connection.MinRate <= 0) return SteadyClock::time_point::max();
  auto earned = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(static_cast<double>(connection.TransferBytes) /
                                    static_cast<double>(connection.MinRate)));
  return connection.TransferStart + std::max<SteadyClock::duration>(earned, kBodyRateGrace);
}

}  // namespace

void enterPhase(Connection& connection, Phase phase, const Deadlines& deadlines) {
  const SteadyClock::time_point now = SteadyClock::now();
  const Phase before = connection.Now;
  connection.Now = phase;
  switch (phase) {
    case Phase::kNew:
      connection.Since = now;
      connection.Deadline = after(now, deadlines.Header);
      return;
    case Phase::kHeader:
      // The first bytes of a request: its whole header must follow within the limit.
      connection.Deadline = after(now, deadlines.Header);
      if (before == Phase::kIdle) connection.Since = now;
      return;
    case Phase::kRequest:
      // From here on, only a transfer that stalls ends the connection.
      connection.Deadline = SteadyClock::time_point::max();
      connection.Stall = deadlines.Body;
      connection.TransferStart = now;
      connection.TransferBytes = 0;
      connection.MinRate = deadlines.MinBodyRate;
      return;
    case Phase::kIdle:
      endTransfer(connection);
      connection.Since = now;
      connection.Deadline = after(now, deadlines.Idle);
      return;
    case Phase::kLinger:
      endTransfer(connection);
      connection.Deadline = now + kLingerTime;
      return;
  }
}

void limitWait(Connection& connection) {
  if (!transferring(connection)) return;
  connection.Deadline =
      std::min(after(SteadyClock::now(), connection.Stall), rateDeadline(connection));
}

// The connections open on all loops together; each loop's count is its own to change.
std::size_t openConnections(const std::vector<std::unique_ptr<LoopState>>& loops) {
  std::size_t count = 0;
  for (const auto& loop : loops) count += loop->Open.load(std::memory_order_relaxed);
  return count;
}

// Every so often, cancels what the loop's connections wait for once their deadline has passed,
// and, when the server stops, ends those that wait for a request of which nothing has come.
// While more connections than the high-water mark are open (on all `loops`), a header has the
// shorter deadline, so that slots held by silent connections come back soon. Checking a list on a
// timer costs a request nothing but storing a time.
asio::awaitable<void> reap(LoopState& loop, const std::vector<std::unique_ptr<LoopState>>& loops,
                           const Deadlines& deadlines, std::size_t high_water) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (true) {
    tick.expires_after(kReapInterval);
    auto [error] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    SteadyClock::time_point now = SteadyClock::now();
    bool pressed = deadlines.HeaderUnderPressure > SteadyClock::duration::zero() &&
                   openConnections(loops) > high_water;
    for (Connection* connection : loop.Connections) {
      bool header_overdue = pressed && awaitingHeader(*connection) &&
                            now - connection->Since >= deadlines.HeaderUnderPressure;
      if (now >= connection->Deadline || (loop.Stopping && awaitingRequest(*connection)) || header_overdue) {
        connection->Link.Cancel();
      }
    }
  }
}

// The deadlines the settings ask for; zero or less means no limit.
Deadlines deadlinesFor(const Config& config) {
  using std::chrono::duration_cast;
  return {
      .Header = duration_cast<SteadyClock::duration>(config.HeaderTimeout),
      .Body = duration_cast<SteadyClock::duration>(config.BodyTimeout),
      .Idle = duration_cast<SteadyClock::duration>(config.IdleTimeout),
      .HeaderUnderPressure = duration_cast<SteadyClock::duration>(config.HeaderTimeoutUnderPressure),
      .StopGrace = duration_cast<SteadyClock::duration>(config.StopGrace),
      .MinBodyRate = std::max<std::int64_t>(config.MinBodyRate, 0),
  };
}

}  // namespace glimra::server
