#pragma once

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "server/config.hpp"
#include "server/stream.hpp"
#include "server/metrics.hpp"
#include "store/store.hpp"

namespace boost::asio {
class io_context;
}

namespace glimra::server {

// The listen address as the banner shows it: ":" + port, or the bind address and the port.
std::string ListenAddress(const Config& config);

// The address of the listener that redirects to https, shown the same way with its own port.
std::string RedirectAddress(const Config& config);

// The daemon's HTTP/1.1 service: as many event loops as "threads" says (by default one per CPU the
// process may use), each on a thread of its own, with one acceptor handing new connections to the
// loops in turn. Bodies stream between the socket and the store in pieces of a fixed size, so
// memory follows the transfers in flight, not their lengths.
class HttpServer {
 public:
  // `config`, `store` and `metrics`, which counts the requests and connections, must outlive the
  // server.
  HttpServer(const Config& config, store::Store& store, Metrics& metrics);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Reads the certificate and key when the settings name them, then opens the listening socket,
  // and the redirect listener's when "http_redirect_port" is set. On failure the message names
  // the file and what is wrong with it, or is the system's text for the step that failed, e.g.
  // "listen tcp 127.0.0.1:8080: bind: Address already in use" ("redirect listen tcp ..." for the
  // redirect listener).
  Result<void> Open();

  // The port the listening socket is bound to (useful when the configured port was empty).
  unsigned short Port() const;

  // Serves on the calling thread and one more thread per further event loop until Stop is called
  // or SIGTERM or SIGINT has stopped it gracefully. While serving https, each SIGHUP reads the
  // certificate and key again for the connections that come next.
  void Run();

  // Makes Run return soon; connections in progress are dropped. Safe to call from any thread.
  void Stop();

  // The event loops and what they share; defined where they run.
  struct Loops;

 private:
  const Config& config_;
  store::Store& store_;
  std::unique_ptr<Loops> loops_;
};

// Serves the requests that arrive on `stream` on the calling thread, as the daemon serves one
// connection (deadlines, limits and replies alike), until the connection ends. Lets tests and the
// fuzzer drive a whole session with bytes from memory, without a socket. The loop is not attached
// to `store`, so its operations must complete before they return, as the directory store's do.
void ServeStream(Stream& stream, const Config& config, store::Store& store);

// Makes a session's stream on the event loop that will run it.
using StreamMaker = std::function<std::unique_ptr<Stream>(boost::asio::io_context& loop)>;

// As ServeStream, over the stream that `make` builds on the session's loop: one whose waits go
// through that loop, such as TLS over one end of a socket pair whose other end a client drives.
void ServeStream(const StreamMaker& make, const Config& config, store::Store& store);

}  // namespace glimra::server
