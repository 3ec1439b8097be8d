/*
 * Receive, Send and SendFile go straight to system calls on the socket's descriptor and leave the
 * reason of a failure in errno. Waiting goes through Asio on the same socket: after EAGAIN a
 * caller uses Wait and tries again, while ReceiveWhenReady waits and reads in one step.
 */
#pragma once

// A TCP socket as a connection's stream. Included only by the listener, which makes one for each
// connection it accepts.

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "server/stream.hpp"

namespace glimra::server {

// A TCP socket as a connection's stream: non-blocking, its waits going through the event loop.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    // The direct system calls bypass Asio, so the descriptor itself must be non-blocking, or a
    // recv with no bytes waiting would hold up the event loop's thread.
    socket_.native_non_blocking(true, ignored);
  }

  ssize_t Receive(std::span<char> into) override {
    return ::recv(socket_.native_handle(), into.data(), into.size(), 0);
  }

  boost::asio::awaitable<Reception> ReceiveWhenReady(std::span<char> into) override {
    namespace asio = boost::asio;
    auto [error, count] = co_await socket_.async_receive(
        asio::buffer(into.data(), into.size()), asio::as_tuple(asio::use_awaitable));
    if (!error) co_return Reception{static_cast<ssize_t>(count), 0};
    // Asio reports the end of the stream as an error; here it becomes a count of 0, as recv gives
    // it.
    if (error == asio::error::eof) co_return Reception{0, 0};
    if (error == asio::error::operation_aborted) co_return Reception{-1, ECANCELED};
    co_return Reception{-1, error.value()};
  }

  ssize_t Send(std::string_view bytes, bool more) override {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal.
    return ::send(socket_.native_handle(), bytes.data(), bytes.size(),
                  MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  }

  ssize_t SendFile(int file, off_t& offset, std::size_t count) override {
    // A partial send is normal: if 40000 of 100000 bytes go out from offset 0, `offset` becomes
    // 40000 and the caller must lower `count` before going on.
    return ::sendfile(socket_.native_handle(), file, &offset, count);
  }

  void Wait(Direction direction, std::function<void(bool)> ready) override {
    using boost::asio::ip::tcp;
    socket_.async_wait(
        direction == Direction::kRead ? tcp::socket::wait_read : tcp::socket::wait_write,
        [ready = std::move(ready)](const boost::system::error_code& error) { ready(!error); });
  }

  void Cancel() override {
    boost::system::error_code ignored;
    // Ends all pending operations on the socket, a ReceiveWhenReady as well as a Wait.
    socket_.cancel(ignored);
  }

  void ShutdownSend() override {
    boost::system::error_code ignored;
    // Receiving stays possible, which drainBeforeClosing relies on; serveConnection calls this
    // again afterwards.
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace glimra::server
