// The only translation unit that sees Boost.Beast and Boost.Asio: the listener and the session.
// Everything a reply says is decided in router.cpp.
#include "server/http_server.hpp"

#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "server/log.hpp"
#include "server/router.hpp"

namespace glimra::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// How long a refused upload's connection keeps draining what the client still sends, so that the
// client reads the refusal instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};

beast::error_code ignoredError;

http::response<http::string_body> makeReply(Response&& response, unsigned version,
                                            bool keep_alive) {
  http::response<http::string_body> reply{static_cast<http::status>(response.Status), version};
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.set("X-Content-Type-Options", "nosniff");
  if (!response.Location.empty()) reply.set(http::field::location, response.Location);
  reply.body() = std::move(response.Body);
  reply.prepare_payload();
  reply.keep_alive(keep_alive);
  return reply;
}

// The reply to a request that could not be parsed; the connection is closed after it.
Response malformed(const beast::error_code& error) {
  Response response;
  response.CloseConnection = true;
  if (error == http::error::header_limit) {
    response.Status = 431;
    response.Body = "Request Header Fields Too Large\n";
  } else {
    response.Status = 400;
    response.Body = "Bad Request\n";
  }
  return response;
}

bool expectsContinue(const http::request_parser<http::string_body>& parser) {
  auto expect = parser.get().find(http::field::expect);
  if (expect == parser.get().end()) return false;
  std::string_view value = expect->value();
  return value.size() == 12 && ::strncasecmp(value.data(), "100-continue", 12) == 0;
}

// Only "chunked" is a transfer coding we read, and never together with a declared length: a
// request that has either problem cannot be framed safely, so nothing after it may be read.
bool framingIsAmbiguous(const http::request_parser<http::string_body>& parser) {
  const auto& header = parser.get();
  auto coding = header.find(http::field::transfer_encoding);
  if (coding == header.end()) return false;
  if (header.find(http::field::content_length) != header.end()) return true;
  std::string_view value = coding->value();
  return !(value.size() == 7 && ::strncasecmp(value.data(), "chunked", 7) == 0);
}

asio::awaitable<void> writeReply(beast::tcp_stream& stream, Response&& response,
                                 const http::request_parser<http::string_body>* parser,
                                 bool keep_alive) {
  unsigned version = parser != nullptr ? parser->get().version() : 11;
  auto reply = makeReply(std::move(response), version, keep_alive);
  beast::error_code error;
  if (parser != nullptr && parser->get().method() == http::verb::head) {
    // A HEAD reply declares the length of the body it does not carry.
    http::response<http::empty_body> head{reply.result(), reply.version()};
    for (const auto& field : reply) head.set(field.name_string(), field.value());
    co_await http::async_write(stream, head, asio::redirect_error(asio::use_awaitable, error));
  } else {
    co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, error));
  }
}

// Half-closes the connection and reads what the client still sends for a short while before
// closing, so that a client that is still sending a refused body reads the refusal.
asio::awaitable<void> lingerAndClose(beast::tcp_stream& stream) {
  stream.socket().shutdown(tcp::socket::shutdown_send, ignoredError);
  stream.expires_after(kLingerTime);
  std::vector<char> drain(64 * 1024);
  beast::error_code error;
  while (!error) {
    co_await stream.async_read_some(asio::buffer(drain),
                                    asio::redirect_error(asio::use_awaitable, error));
  }
  stream.socket().close(ignoredError);
}

asio::awaitable<void> session(tcp::socket socket, const Config& config, const ItemStore& store) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const std::uint64_t cap =
      static_cast<std::uint64_t>(std::max<std::int64_t>(config.MaxFileSize, 0));

  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The cap applies to upload bodies only, and is set once the route is known: a declared
    // length over it must be answered 413, not refused as a malformed header.
    parser.body_limit(boost::none);
    beast::error_code error;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error == http::error::end_of_stream || error == asio::error::eof ||
        error == asio::error::connection_reset) {
      break;
    }
    if (error) {
      co_await writeReply(stream, malformed(error), nullptr, false);
      break;
    }
    if (framingIsAmbiguous(parser)) {
      co_await writeReply(stream, malformed(http::error::bad_transfer_encoding), &parser, false);
      break;
    }

    const auto& request = parser.get();
    Route route = matchRoute(request.target());
    Response response;
    bool linger = false;
    if (IsUploadRequest(route, request.method_string())) {
      auto declared = parser.content_length();
      if (declared && *declared > cap) {
        // Refused on its declared length, without reading the body.
        response = handleUpload(store, Error::TooLarge("declared length over the cap"));
        linger = true;
      } else {
        parser.body_limit(cap);
        if (expectsContinue(parser)) {
          http::response<http::empty_body> proceed{http::status::continue_, request.version()};
          co_await http::async_write(stream, proceed,
                                     asio::redirect_error(asio::use_awaitable, error));
        }
        if (!error) {
          co_await http::async_read(stream, buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, error));
        }
        if (error) {
          response = handleUpload(store, Error::TooLarge(error.message()));
          linger = error == http::error::body_limit;
        } else {
          response = handleUpload(store, std::move(parser.get().body()));
        }
      }
    } else {
      response = respond(route, store);
    }

    if (response.Abandon) break;
    // A body left unread cannot be skipped safely, so such a connection ends after the reply.
    bool keep_alive = request.keep_alive() && !response.CloseConnection && parser.is_done();
    co_await writeReply(stream, std::move(response), &parser, keep_alive);
    if (linger) {
      co_await lingerAndClose(stream);
      co_return;
    }
    if (!keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignoredError);
  stream.socket().close(ignoredError);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, const Config& config,
                             const ItemStore& store) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(executor),
                                                          asio::as_tuple(asio::use_awaitable));
    if (error) {
      // Out of descriptors or a connection that died while queued: wait a moment and go on.
      LogLine("http: Accept error: " + error.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, session(std::move(socket), config, store),
                   [](const std::exception_ptr& failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& exception) {
                       LogLine(std::string("http: connection failed: ") + exception.what());
                     }
                   });
  }
}

// Resolves the port text: a number up to 65535, a service name, or empty for any free port.
Result<unsigned short> resolvePort(const std::string& port, const std::string& address) {
  if (port.empty()) return static_cast<unsigned short>(0);
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long number = port.size() > 5 ? 65536 : std::stoul(port);
    if (number > 65535) {
      return Error::InvalidInput("listen tcp " + address + ": address " + port + ": invalid port");
    }
    return static_cast<unsigned short>(number);
  }
  servent entry{};
  servent* found = nullptr;
  std::vector<char> scratch(4096);
  if (::getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return Error::InvalidInput("listen tcp " + address + ": lookup tcp/" + port +
                               ": Servname not supported for ai_socktype");
  }
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// Opens, binds and listens; on failure gives the system's text for the step that failed.
Result<void> openAcceptor(tcp::acceptor& acceptor, const Config& config) {
  std::string address = ListenAddress(config);
  Result<unsigned short> port = resolvePort(config.Port, address);
  if (!port.ok()) return port.error();

  beast::error_code error;
  tcp::endpoint endpoint;
  if (config.BindAddress.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port.value());
    // All interfaces: one dual-stack socket where the system has IPv6, IPv4 otherwise.
    acceptor.open(tcp::v6(), error);
    if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
    if (error) {
      acceptor.close(ignoredError);
      endpoint = tcp::endpoint(tcp::v4(), port.value());
      acceptor.open(tcp::v4(), error);
    }
  } else {
    auto ip = asio::ip::make_address(config.BindAddress, error);
    if (error) return Error::InvalidInput("listen tcp " + address + ": invalid address");
    endpoint = tcp::endpoint(ip, port.value());
    acceptor.open(endpoint.protocol(), error);
  }
  if (error) return Error::Io("listen tcp " + address + ": socket: " + error.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ignoredError);
  acceptor.bind(endpoint, error);
  if (error) return Error::Io("listen tcp " + address + ": bind: " + error.message());
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Error::Io("listen tcp " + address + ": listen: " + error.message());
  return {};
}

}  // namespace

std::string ListenAddress(const Config& config) {
  if (config.BindAddress.find(':') != std::string::npos) {
    return "[" + config.BindAddress + "]:" + config.Port;
  }
  return config.BindAddress + ":" + config.Port;
}

Result<void> Serve(const Config& config, const ItemStore& store) {
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context context(static_cast<int>(threads));
  tcp::acceptor acceptor(context);
  if (Result<void> opened = openAcceptor(acceptor, config); !opened.ok()) return opened;

  asio::co_spawn(context, listen(acceptor, config, store), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
  context.run();
  for (std::thread& worker : workers) worker.join();
  return Error::Io("http: server stopped");
}

}  // namespace glimra::server
