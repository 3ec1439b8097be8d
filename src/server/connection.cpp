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

}  // namespace

// The moment past which the transfer in progress falls below its minimum average rate: the bytes
// moved so far buy `bytes / rate` seconds from its start, and no less than the grace.
SteadyClock::time_point rateDeadline(const Connection& connection) {
  if (connection.MinRate <= 0) return SteadyClock::time_point::max();
  auto earned = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(static_cast<double>(connection.TransferBytes) /
                                    static_cast<double>(connection.MinRate)));
  return connection.TransferStart + std::max<SteadyClock::duration>(earned, kBodyRateGrace);
}

// A kept-alive connection between requests: it may wait for the next one as long as the idle
// limit allows, and a stopping server ends it.
void waitForNextRequest(Connection& connection, const Deadlines& deadlines) {
  endTransfer(connection);
  SteadyClock::time_point now = SteadyClock::now();
  connection.Idle = true;
  connection.Served = true;
  connection.Busy = false;
  connection.Since = now;
  connection.Deadline = after(now, deadlines.Idle);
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
      if (now >= connection->Deadline || (loop.Stopping && connection->Idle) || header_overdue) {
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
