#pragma once

// Accepting connections: what the public listener and the admin listener share (how a listen
// address is shown, opening the socket with the system's text for the step that failed, the pause
// after a failed accept), and the public listener's accept loop, which hands each connection to
// an event loop in turn.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "server/address_share.hpp"
#include "server/config.hpp"
#include "server/connection.hpp"
#include "server/upload_budget.hpp"
#include "store/store.hpp"

namespace glimra::crypto {
class TlsContext;
}

namespace glimra::server {

// Resolves the port text: a number up to 65535, a service name, or empty for any free port. Fails
// with kInvalidInput, its message beginning with `where`, e.g. "listen tcp :99999: address
// 99999: invalid port".
Result<unsigned short> resolvePort(const std::string& port, const std::string& where);

// What an empty host means to a listener.
enum class EmptyHost {
  kAllInterfaces,  // Every interface: one dual-stack socket where the system has IPv6.
  kInvalid,        // Not an address.
};

// Opens `acceptor` on `host` (a numeric address) and `port`, binds and listens. On failure the
// message is `where` and the system's text for the step that failed, e.g. "listen tcp
// 127.0.0.1:8080: bind: Address already in use"; a host that is not an address is kInvalidInput,
// the rest kIo.
Result<void> openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& where,
                          const std::string& host, unsigned short port, EmptyHost empty);

// What a listener does after a failed accept (out of descriptors, most likely, or a connection
// that died while queued): the connections there are go on being served while it waits a moment,
// and, when it has a log prefix, says so at most once a second.
class AcceptPause {
 public:
  // `log_prefix` empty: says nothing.
  AcceptPause(std::string log_prefix, std::chrono::milliseconds pause)
      : log_prefix_(std::move(log_prefix)), pause_(pause) {}

  // Logs `error` if it is time to, and waits the pause on the acceptor's executor.
  boost::asio::awaitable<void> After(boost::asio::ip::tcp::acceptor& acceptor,
                                     const boost::system::error_code& error);

 private:
  std::string log_prefix_;
  std::chrono::milliseconds pause_;
  SteadyClock::time_point last_complaint_{};
};

// Accepts connections on the first loop and hands each to the loops in turn, where its session
// runs from start to end: nothing on the request path is shared between loops. A connection whose
// source holds its whole share, or that finds every connection busy at the limit, is told to come
// back later and closed. With `tls`, each connection is served over TLS made from it; without,
// over plain TCP. With `redirect_to_https`, each connection is plain TCP and its one request is
// sent to https on that port (redirect.hpp) instead. Runs until the acceptor closes.
boost::asio::awaitable<void> acceptConnections(
    boost::asio::ip::tcp::acceptor& acceptor,
    const std::vector<std::unique_ptr<boost::asio::io_context>>& contexts,
    const std::vector<std::unique_ptr<LoopState>>& loops, const Config& config,
    const Deadlines& deadlines, Capacity& capacity, AddressShare& share, store::Store& store,
    const crypto::TlsContext* tls = nullptr,
    std::optional<unsigned short> redirect_to_https = std::nullopt);

}  // namespace glimra::server
