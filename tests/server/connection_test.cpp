#include "server/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace glimra::server {
namespace {

using std::chrono::seconds;

// A stream that is never read or written: the phases only keep time.
class SilentStream final : public Stream {
 public:
  ssize_t Receive(std::span<char>) override { return 0; }
  boost::asio::awaitable<Reception> ReceiveWhenReady(std::span<char>) override {
    co_return Reception{};
  }
  ssize_t Send(std::string_view bytes, bool) override { return static_cast<ssize_t>(bytes.size()); }
  ssize_t SendFile(int, off_t&, std::size_t) override { return 0; }
  void Wait(Direction, std::function<void(bool)>) override {}
  void Cancel() override {}
  void ShutdownSend() override {}
};

Deadlines limits() {
  return {.Header = seconds(10),
          .Body = seconds(5),
          .Idle = seconds(30),
          .HeaderUnderPressure = seconds(2),
          .StopGrace = seconds(5),
          .MinBodyRate = 1000};
}

// What the reaper, the eviction at the limit and a stopping server read of each phase: a
// lingering refusal or a request in progress is neither idle nor cut by a stop.
TEST(ConnectionPhase, SaysWhatEachPhaseIsWaitingFor) {
  struct Case {
    Phase Now;
    bool IdleBetweenRequests;
    bool AwaitingRequest;
    bool AwaitingHeader;
  };
  const Case cases[] = {
      {Phase::kNew, false, true, true},      {Phase::kIdle, true, true, false},
      {Phase::kHeader, false, false, true},  {Phase::kRequest, false, false, false},
      {Phase::kLinger, false, false, false},
  };
  SilentStream stream;
  for (const Case& test : cases) {
    Connection connection{stream, {}, {}};
    connection.Now = test.Now;
    EXPECT_EQ(idleBetweenRequests(connection), test.IdleBetweenRequests)
        << static_cast<int>(test.Now);
    EXPECT_EQ(awaitingRequest(connection), test.AwaitingRequest) << static_cast<int>(test.Now);
    EXPECT_EQ(awaitingHeader(connection), test.AwaitingHeader) << static_cast<int>(test.Now);
  }
}

TEST(ConnectionPhase, EachPhaseSetsItsOwnDeadline) {
  SilentStream stream;
  Connection connection{stream, {}, {}};
  const Deadlines deadlines = limits();

  SteadyClock::time_point before = SteadyClock::now();
  enterPhase(connection, Phase::kNew, deadlines);
  EXPECT_GE(connection.Since, before);
  EXPECT_EQ(connection.Deadline, connection.Since + deadlines.Header);

  // The first bytes of a fresh connection's request: the header has its whole limit from now,
  // but the wait is still counted from the connection's start.
  const SteadyClock::time_point started = connection.Since;
  enterPhase(connection, Phase::kHeader, deadlines);
  EXPECT_EQ(connection.Since, started);
  EXPECT_GE(connection.Deadline, started + deadlines.Header);

  enterPhase(connection, Phase::kRequest, deadlines);
  EXPECT_EQ(connection.Deadline, SteadyClock::time_point::max());
  EXPECT_EQ(connection.Stall, deadlines.Body);
  EXPECT_EQ(connection.MinRate, deadlines.MinBodyRate);
  EXPECT_NE(connection.TransferStart, SteadyClock::time_point{});
  // Each wait of a transfer may last the stall limit (here within the rate's grace) from its start.
  SteadyClock::time_point waiting = SteadyClock::now();
  limitWait(connection);
  EXPECT_GE(connection.Deadline, waiting + deadlines.Body);
  EXPECT_LE(connection.Deadline, SteadyClock::now() + deadlines.Body);

  enterPhase(connection, Phase::kIdle, deadlines);
  EXPECT_EQ(connection.Deadline, connection.Since + deadlines.Idle);
  EXPECT_EQ(connection.TransferStart, SteadyClock::time_point{});
  // Outside a transfer a wait keeps the phase's deadline.
  SteadyClock::time_point idle_deadline = connection.Deadline;
  limitWait(connection);
  EXPECT_EQ(connection.Deadline, idle_deadline);

  // A kept-alive connection's next request is waited for from its first byte.
  const SteadyClock::time_point idle_since = connection.Since;
  enterPhase(connection, Phase::kHeader, deadlines);
  EXPECT_GE(connection.Since, idle_since);
  EXPECT_EQ(connection.Deadline, connection.Since + deadlines.Header);

  enterPhase(connection, Phase::kRequest, deadlines);
  before = SteadyClock::now();
  enterPhase(connection, Phase::kLinger, deadlines);
  EXPECT_EQ(connection.TransferStart, SteadyClock::time_point{});
  EXPECT_GT(connection.Deadline, before);
  EXPECT_LT(connection.Deadline, SteadyClock::time_point::max());
}

TEST(ConnectionPhase, NoLimitMeansNoDeadline) {
  SilentStream stream;
  Connection connection{stream, {}, {}};
  const Deadlines none{};
  for (Phase phase : {Phase::kNew, Phase::kHeader, Phase::kRequest, Phase::kIdle}) {
    enterPhase(connection, phase, none);
    limitWait(connection);
    EXPECT_EQ(connection.Deadline, SteadyClock::time_point::max()) << static_cast<int>(phase);
  }
}

}  // namespace
}  // namespace glimra::server
