/*
 * Opens listening sockets and turns the connections they accept into sessions. The port is
 * resolved first, then the acceptor is opened, bound and set listening, and an accept coroutine
 * for it offers new sockets to the event loops in turn. Before its session starts, a connection
 * needs a hold on its source's share and then a place under the overall maximum; one that fails
 * either is refused and closed. The session owns the socket and the hold, so both are given back
 * when it ends.
 */
#include "server/listener.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "common/log.hpp"
#include "crypto/tls_context.hpp"
#include "crypto/tls_session.hpp"
#include "server/connection_limit.hpp"
#include "server/http_server.hpp"
#include "server/outcome.hpp"
#include "server/redirect.hpp"
#include "server/session.hpp"
#include "server/socket_stream.hpp"
#include "server/tls_stream.hpp"

// g++ 12 takes the frames of Asio's coroutines, which come with their own operator new and
// delete, for a mismatched pair wherever it inlines a frame's allocation into a coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace glimra::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A session over an accepted socket, over TLS made from `tls` when there is one, or the redirect
// to https when it is asked for. The socket closes when the session ends, as its hold on its
// source's share of the connections is let go.
asio::awaitable<void> socketSession(tcp::socket socket, AddressShare::Hold hold, bool trusted,
                                    const Config& config, const Deadlines& deadlines,
                                    Capacity& capacity, LoopState& loop, store::Store& store,
                                    const crypto::TlsContext* tls,
                                    std::optional<unsigned short> redirect_to_https) {
  // Declared before the streams, so it is destroyed after them: the source's share is given back
  // only once the stream that took the socket is gone.
  AddressShare::Hold held = std::move(hold);
  if (redirect_to_https) {
    SocketStream stream(std::move(socket));
    co_await serveRedirect(stream, *redirect_to_https, deadlines, loop);
    co_return;
  }
  if (tls == nullptr) {
    SocketStream stream(std::move(socket));
    co_await serveConnection(stream, config, deadlines, capacity, loop, store, trusted);
    co_return;
  }
  // This must come before the move into the stream, after which `socket` has no descriptor left to
  // give.
  std::unique_ptr<crypto::TlsSession> session = tls->Accept(socket.native_handle());
  if (!session) {
    LogLine("https: no memory for a TLS connection; it is closed");
    co_return;
  }
  TlsStream stream(std::move(socket), std::move(session));
  co_await serveConnection(stream, config, deadlines, capacity, loop, store, trusted);
}

// Tells a connection past the maximum to come back later, as far as its socket takes the reply
// at once, and closes it. Over TLS it is closed without a word: a reply would cost a handshake,
// the work that a server out of room must not take on.
void refuseConnection(tcp::socket& socket, bool tls) {
  if (!tls) {
    // This runs in the accept coroutine: MSG_DONTWAIT keeps a full socket buffer from blocking it,
    // and MSG_NOSIGNAL makes a vanished peer an ignored error instead of a SIGPIPE.
    std::string reply;
    appendReply(reply, busy(), 11, false, false);
    (void)::send(socket.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The address of a peer, in the form the shares count.
PeerAddress addressOf(const tcp::endpoint& peer) {
  // On a dual-stack socket an IPv4 peer arrives as an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
  // and takes the second path; the first serves sockets opened as IPv4.
  if (peer.address().is_v4()) return PeerAddressOfV4(peer.address().to_v4().to_bytes());
  return peer.address().to_v6().to_bytes();
}

}  // namespace

std::string ListenAddress(const Config& config) {
  return ShownAddress(config.BindAddress, config.Port);
}

std::string RedirectAddress(const Config& config) {
  return ShownAddress(config.BindAddress, config.HttpRedirectPort);
}

// An empty port gives 0, which lets the system choose a free one at bind. Digits are read as a
// number, and anything else is looked up as a TCP service name, such as "http". `where` begins the
// error messages.
Result<unsigned short> resolvePort(const std::string& port, const std::string& where) {
  if (port.empty()) return static_cast<unsigned short>(0);
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than five characters count as 65536, which the next check refuses, so std::stoul never
    // meets a number it would throw on. "00080" gives 80, but "000080" is refused for its length.
    unsigned long number = port.size() > 5 ? 65536 : std::stoul(port);
    if (number > 65535) return Error::InvalidInput(where + ": address " + port + ": invalid port");
    return static_cast<unsigned short>(number);
  }
  servent entry{};
  servent* found = nullptr;
  std::vector<char> scratch(4096);
  // The call can return 0 and still leave `found` null when the service is unknown, hence both
  // checks.
  if (::getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return Error::InvalidInput(where + ": lookup tcp/" + port +
                               ": Servname not supported for ai_socktype");
  }
  // The services entry holds the port in network byte order.
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

Result<void> openListener(tcp::acceptor& acceptor, const std::string& where,
                          const std::string& host, unsigned short port, EmptyHost empty) {
  boost::system::error_code error;
  boost::system::error_code ignored;
  tcp::endpoint endpoint;
  // An empty host without kAllInterfaces falls to the other branch, where it does not parse as an
  // address and is refused.
  if (host.empty() && empty == EmptyHost::kAllInterfaces) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    // All interfaces: one dual-stack socket where the system has IPv6, IPv4 otherwise.
    acceptor.open(tcp::v6(), error);
    if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
    if (error) {
      // When only the option failed, the IPv6 socket is still open, and opening an open acceptor
      // is an error. The second open also replaces `error`, so the failure of IPv6 is not
      // reported.
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), port);
      acceptor.open(tcp::v4(), error);
    }
  } else {
    auto address = asio::ip::make_address(host, error);
    if (error) return Error::InvalidInput(where + ": invalid address");
    endpoint = tcp::endpoint(address, port);
    acceptor.open(endpoint.protocol(), error);
  }
  if (error) return Error::Io(where + ": socket: " + error.message());
  // Set before bind, where it takes effect: a restarted daemon can then bind while old connections
  // of the port linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
  acceptor.bind(endpoint, error);
  if (error) return Error::Io(where + ": bind: " + error.message());
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Error::Io(where + ": listen: " + error.message());
  return {};
}

// Waits after a failed accept, so that a lasting error, such as running out of descriptors, does
// not spin the loop. It logs at most one line a second: with a pause of 50 ms, some twenty
// failures share one. An empty prefix logs nothing.
asio::awaitable<void> AcceptPause::After(tcp::acceptor& acceptor,
                                         const boost::system::error_code& error) {
  if (!log_prefix_.empty()) {
    SteadyClock::time_point now = SteadyClock::now();
    if (now - last_complaint_ >= std::chrono::seconds(1)) {
      LogLine(log_prefix_ + error.message());
      last_complaint_ = now;
    }
  }
  asio::steady_timer pause(acceptor.get_executor(), pause_);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> acceptConnections(
    tcp::acceptor& acceptor, const std::vector<std::unique_ptr<asio::io_context>>& contexts,
    const std::vector<std::unique_ptr<LoopState>>& loops, const Config& config,
    const Deadlines& deadlines, Capacity& capacity, AddressShare& share, store::Store& store,
    const crypto::TlsContext* tls, std::optional<unsigned short> redirect_to_https) {
  std::size_t next = 0;
  AcceptPause trouble("http: Accept error: ", std::chrono::milliseconds(50));
  EvictionLog evictions;
  while (acceptor.is_open()) {
    try {
      // The socket is accepted straight onto the executor of the loop that will serve it, while
      // this coroutine stays on its own. The turn passes before the outcome is known, so failed
      // and refused connections use one up too.
      asio::any_io_executor target = contexts[next]->get_executor();
      LoopState& loop = *loops[next];
      next = (next + 1) % contexts.size();
      tcp::endpoint peer_endpoint;
      auto [error, socket] = co_await acceptor.async_accept(target, peer_endpoint,
                                                            asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor, as the graceful stop does, aborts the pending accept and ends the
      // coroutine here.
      if (error == asio::error::operation_aborted) break;
      if (error) {
        co_await trouble.After(acceptor, error);
        continue;
      }
      PeerAddress peer = addressOf(peer_endpoint);
      // Taken before the overall limit is checked, so a source over its share is refused before
      // makeRoom is asked to act for it. If the connection is refused below, the hold goes with
      // this pass of the loop.
      std::optional<AddressShare::Hold> hold = share.Take(peer);
      if (!hold) {
        countRefusal(*loop.Counters, Metrics::Refusal::kAddressLimit,
                     "a connection was refused, its address holds its share of " +
                         std::to_string(share.PerSource()) + " connections");
        refuseConnection(socket, tls != nullptr && !redirect_to_https);
        continue;
      }
      // The new connection is not counted yet: with a maximum of 100 it is let in at 99 open, and
      // at 100 only if makeRoom succeeds.
      if (openConnections(loops) >= capacity.MaxConnections &&
          !co_await makeRoom(contexts, loops, capacity.MaxConnections, *loop.Counters, evictions)) {
        countRefusal(*loop.Counters, Metrics::Refusal::kConnectionLimit,
                     "all " + std::to_string(capacity.MaxConnections) + " connections are in use");
        refuseConnection(socket, tls != nullptr && !redirect_to_https);
        continue;
      }
      // The session takes the socket and hold by value but the rest by reference, so the
      // configuration, limits, loop states and store must outlive it. What it throws is logged and
      // ends that connection alone.
      asio::co_spawn(target,
                     socketSession(std::move(socket), std::move(*hold), share.Trusts(peer), config,
                                   deadlines, capacity, loop, store, tls, redirect_to_https),
                     [](const std::exception_ptr& failure) {
                       logFailure("http: connection failed: ", failure);
                     });
    } catch (const std::exception& exception) {
      // An exception costs only this attempt; the loop goes on to the next accept.
      LogLine(std::string("http: Accept error: ") + exception.what());
    }
  }
}

}  // namespace glimra::server
