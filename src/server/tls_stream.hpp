#pragma once

// A TLS connection over a TCP socket as a connection's stream. Included only by the listener,
// which makes one for each connection it accepts when the daemon serves https.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "server/stream.hpp"

namespace glimra::crypto {
class TlsSession;
}

namespace glimra::server {

// The stream of an https connection. The handshake runs inside the first read, so the deadline
// of a new connection's header holds it too. A handshake that fails (a client speaking plain HTTP
// to this port, or no TLS this side accepts) reads as a reset connection, which closes without a
// reply; it is logged at most once a second. Where the kernel encrypts the connection (kernel
// TLS), a file goes out by sendfile(2) as over plain TCP; otherwise through TLS in pieces read
// into a buffer of the stream. The first take each way says so in the log, once a process.
class TlsStream final : public Stream {
 public:
  TlsStream(boost::asio::ip::tcp::socket socket, std::unique_ptr<crypto::TlsSession> session);
  ~TlsStream() override;

  ssize_t Receive(std::span<char> into) override;
  boost::asio::awaitable<Reception> ReceiveWhenReady(std::span<char> into) override;
  ssize_t Send(std::string_view bytes, bool more) override;
  ssize_t SendFile(int file, off_t& offset, std::size_t count) override;
  void Wait(Direction direction, std::function<void(bool)> ready) override;
  void Cancel() override;
  // Sends close_notify, then ends the socket's sending side.
  void ShutdownSend() override;

 private:
  // What the socket must be ready for before the read (or the write) that said "not now" goes on.
  boost::asio::ip::tcp::socket::wait_type readiness(Direction direction) const;

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<crypto::TlsSession> session_;
  // Bytes of a file read but not yet taken by TLS, from `piece_offset_` of `piece_file_`: a write
  // that said "not now" is retried with the same bytes.
  std::string piece_;
  int piece_file_ = -1;
  off_t piece_offset_ = 0;
};

}  // namespace glimra::server
