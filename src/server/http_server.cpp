// The event loops of the HTTP service: one thread each, the reaper of each loop, the listeners'
// start and the stop, gracefully on a signal or at once, and the reload of the TLS files on
// SIGHUP. The request path lies elsewhere: the listener accepts (listener.cpp) and wraps each
// socket in a stream (socket_stream.hpp, tls_stream.cpp), the session reads each request and
// sends its reply (session.cpp) through the handlers of uploads (upload.cpp) and takes
// (take.cpp), and reads and writes through connection.cpp; router.cpp decides what every reply
// says, without Beast or Asio. Beside https, the redirect listener's connections get one reply
// each (redirect.cpp). Asio is compiled into this file and into connection.cpp,
// connection_limit.cpp, listener.cpp, session.cpp, upload.cpp, take.cpp, tls_stream.cpp,
// redirect.cpp and admin_server.cpp; Beast's parser only into session.cpp, upload.cpp and
// redirect.cpp (request_parser.hpp), its buffer wherever connection.hpp goes, and its HTTP reader
// and writer only into admin_server.cpp. Outside this folder only the Redis store sees Asio.
#include "server/http_server.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "crypto/tls_context.hpp"
#include "server/address_share.hpp"
#include "server/connection.hpp"
#include "server/connection_limit.hpp"
#include "server/cpu_count.hpp"
#include "server/guess_throttle.hpp"
#include "server/listener.hpp"
#include "server/session.hpp"
#include "server/upload_budget.hpp"

// g++ 12 takes the frames of Asio's coroutines, which come with their own operator new and
// delete, for a mismatched pair wherever it inlines a frame's allocation into a coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace glimra::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// As many loops as the settings ask for, or one for each CPU the process may use: more would only
// take turns on the same CPUs.
unsigned loopCount(const Config& config) {
  return config.Threads > 0 ? static_cast<unsigned>(config.Threads) : UsableCpuCount();
}

// Runs `context` on this thread until it stops. The lines its requests log are written together
// once per pass: the flush, posted when a first line is held, runs after the work that was ready.
void runLoop(asio::io_context& context) {
  HeldLogLines held([&context] { asio::post(context, FlushHeldLogLines); });
  context.run();
}

}  // namespace

struct HttpServer::Loops {
  Deadlines Limits;
  Capacity Room;
  std::unique_ptr<AddressShare> Share;
  GuessThrottle Guesses;
  // Declared before the contexts, so that sessions destroyed with a context still find theirs.
  std::vector<std::unique_ptr<LoopState>> States;
  std::vector<std::unique_ptr<asio::io_context>> Contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Guards;
  std::optional<tcp::acceptor> Acceptor;
  // The plain-HTTP listener that sends every request to https; open only when the settings ask.
  std::optional<tcp::acceptor> Redirect;
  std::optional<asio::signal_set> Signals;
  // What connections are served over when the settings name a certificate; none for plain HTTP.
  std::unique_ptr<crypto::TlsContext> Tls;
  // SIGHUP, which reads the certificate and key again; only while serving https.
  std::optional<asio::signal_set> Reloads;
};

namespace {

// On SIGTERM or SIGINT: stops accepting, lets the requests in progress finish within the grace
// period, then stops every loop, logging one line.
asio::awaitable<void> stopGracefully(HttpServer::Loops& loops, int signal_number) {
  // No new connections, and on every loop no new requests; what is in progress may finish.
  boost::system::error_code ignored;
  loops.Acceptor->close(ignored);
  loops.Redirect->close(ignored);
  LogLine("Stopping on signal " + std::to_string(signal_number) +
          ": requests in progress may finish; a second signal stops at once.");
  for (std::size_t i = 0; i < loops.Contexts.size(); ++i) {
    asio::post(*loops.Contexts[i], [state = loops.States[i].get()] { state->Stopping = true; });
  }

  SteadyClock::time_point give_up = after(SteadyClock::now(), loops.Limits.StopGrace);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (openConnections(loops.States) > 0 && SteadyClock::now() < give_up) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // What has not finished is dropped with its loop: an upload in progress leaves nothing.
  LogLine("Stopped on signal " + std::to_string(signal_number) + ", " +
          std::to_string(openConnections(loops.States)) + " connections cut short.");
  for (auto& context : loops.Contexts) context->stop();
}

// On each SIGHUP, reads the certificate and key again: the connections that come next present
// them, those already open keep what they began with. Files that do not serve leave what was
// loaded before in use.
void reloadOnHangUp(HttpServer::Loops& loops) {
  loops.Reloads->async_wait([&loops](const boost::system::error_code& error, int /*signal*/) {
    if (error) return;
    Result<void> reloaded = loops.Tls->Reload();
    if (reloaded.ok()) {
      LogLine("SIGHUP: read the TLS certificate and key again; new connections present them");
    } else {
      LogLine("SIGHUP: " + reloaded.error().Message +
              "; the certificate and key read before stay in use");
    }
    reloadOnHangUp(loops);
  });
}

}  // namespace

HttpServer::HttpServer(const Config& config, store::Store& store, Metrics& metrics)
    : config_(config), store_(store), loops_(std::make_unique<Loops>()) {
  loops_->Limits = deadlinesFor(config);
  sizeCapacity(loops_->Room, config);
  loops_->Share = makeAddressShare(config, loops_->Room.MaxConnections);
  const unsigned count = loopCount(config);
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each loop, which lets Asio leave out its locking within the loop.
    loops_->States.push_back(std::make_unique<LoopState>());
    loops_->States.back()->Counters = &metrics;
    loops_->States.back()->Share = loops_->Share.get();
    loops_->States.back()->Guesses = &loops_->Guesses;
    loops_->Contexts.push_back(std::make_unique<asio::io_context>(1));
    loops_->Guards.push_back(asio::make_work_guard(*loops_->Contexts.back()));
  }
  loops_->Acceptor.emplace(*loops_->Contexts.front());
  loops_->Redirect.emplace(*loops_->Contexts.front());
  loops_->Signals.emplace(*loops_->Contexts.front());
}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::Open() {
  if (!config_.TlsCertificate.empty()) {
    Result<std::unique_ptr<crypto::TlsContext>> tls =
        crypto::TlsContext::FromFiles(config_.TlsCertificate, config_.TlsPrivateKey);
    if (!tls.ok()) return tls.error();
    loops_->Tls = std::move(tls).value();
  }
  const std::string where = "listen tcp " + ListenAddress(config_);
  Result<unsigned short> port = resolvePort(config_.Port, where);
  if (!port.ok()) return port.error();
  if (Result<void> opened = openListener(*loops_->Acceptor, where, config_.BindAddress,
                                         port.value(), EmptyHost::kAllInterfaces);
      !opened.ok()) {
    return opened;
  }
  if (config_.HttpRedirectPort.empty()) return {};
  const std::string redirect_where = "redirect listen tcp " + RedirectAddress(config_);
  Result<unsigned short> redirect_port = resolvePort(config_.HttpRedirectPort, redirect_where);
  if (!redirect_port.ok()) return redirect_port.error();
  return openListener(*loops_->Redirect, redirect_where, config_.BindAddress,
                      redirect_port.value(), EmptyHost::kAllInterfaces);
}

unsigned short HttpServer::Port() const {
  boost::system::error_code error;
  return loops_->Acceptor->local_endpoint(error).port();
}

void HttpServer::Run() {
  // A peer that has gone away must not end the process when a reply is sent to it.
  (void)::signal(SIGPIPE, SIG_IGN);
  // The first thing each loop runs, on its own thread: the store learns the loop.
  for (auto& context : loops_->Contexts) {
    asio::post(*context, [this, &loop = *context] { store_.AttachEventLoop(loop); });
  }
  asio::io_context& first = *loops_->Contexts.front();
  asio::co_spawn(first,
                 acceptConnections(*loops_->Acceptor, loops_->Contexts, loops_->States, config_,
                        loops_->Limits, loops_->Room, *loops_->Share, store_,
                                   loops_->Tls.get()),
                 [](const std::exception_ptr& failure) { logFailure("http: ", failure); });
  if (loops_->Redirect->is_open()) {
    asio::co_spawn(first,
                   acceptConnections(*loops_->Redirect, loops_->Contexts, loops_->States, config_,
                                     loops_->Limits, loops_->Room, *loops_->Share, store_,
                                     nullptr, Port()),
                   [](const std::exception_ptr& failure) { logFailure("http: ", failure); });
  }
  for (std::size_t i = 0; i < loops_->Contexts.size(); ++i) {
    asio::co_spawn(*loops_->Contexts[i],
                   reap(*loops_->States[i], loops_->States, loops_->Limits,
                        loops_->Room.HighWater),
                   asio::detached);
  }
  boost::system::error_code ignored;
  if (loops_->Tls) {
    loops_->Reloads.emplace(first, SIGHUP);
    reloadOnHangUp(*loops_);
  }
  loops_->Signals->add(SIGTERM, ignored);
  loops_->Signals->add(SIGINT, ignored);
  loops_->Signals->async_wait([this](const boost::system::error_code& error, int signal_number) {
    if (error) return;
    asio::co_spawn(*loops_->Contexts.front(), stopGracefully(*loops_, signal_number),
                   asio::detached);
    // A second signal does not wait for the grace: the operator wants the daemon gone.
    loops_->Signals->async_wait([this](const boost::system::error_code& again, int second_signal) {
      if (again) return;
      LogLine("Stopped at once on a second signal " + std::to_string(second_signal) + ", " +
              std::to_string(openConnections(loops_->States)) + " connections cut short.");
      Stop();
    });
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_->Contexts.size(); ++i) {
    threads.emplace_back([context = loops_->Contexts[i].get()] { runLoop(*context); });
  }
  runLoop(*loops_->Contexts.front());
  for (std::thread& thread : threads) thread.join();
}

void HttpServer::Stop() {
  for (auto& context : loops_->Contexts) context->stop();
}

namespace {

void serveStreamOn(asio::io_context& context, Stream& stream, const Config& config,
                   store::Store& store) {
  Deadlines deadlines = deadlinesFor(config);
  Capacity room;
  sizeCapacity(room, config);
  Metrics metrics;
  std::vector<std::unique_ptr<LoopState>> loops;
  loops.push_back(std::make_unique<LoopState>());
  LoopState& loop = *loops.front();
  loop.Counters = &metrics;
  GuessThrottle guesses;
  loop.Guesses = &guesses;
  asio::co_spawn(context, reap(loop, loops, deadlines, room.HighWater), asio::detached);
  asio::co_spawn(context, serveConnection(stream, config, deadlines, room, loop, store),
                 [&context](const std::exception_ptr&) { context.stop(); });
  context.run();
}

}  // namespace

void ServeStream(Stream& stream, const Config& config, store::Store& store) {
  asio::io_context context(1);
  serveStreamOn(context, stream, config, store);
}

void ServeStream(const StreamMaker& make, const Config& config, store::Store& store) {
  asio::io_context context(1);
  std::unique_ptr<Stream> stream = make(context);
  serveStreamOn(context, *stream, config, store);
}

}  // namespace glimra::server
