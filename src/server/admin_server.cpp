// The admin listener: its own event loop and thread, Beast's parser and serializer; it opens its
// socket and rides out failed accepts as the public listener does (listener.hpp). Nothing here is
// on the path of the public requests.
#include "server/admin_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "server/await_store.hpp"
#include "server/listener.hpp"

namespace glimra::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A request must arrive, and its reply leave, within this.
constexpr std::chrono::seconds kAdminTimeout{10};
// Past either limit the read fails, which ends the connection without a reply.
constexpr std::size_t kAdminHeaderLimit = 8192;
constexpr std::size_t kAdminBodyLimit = 4096;

AdminReply plainReply(unsigned status, std::string body) {
  AdminReply reply;
  reply.Status = status;
  reply.Body = std::move(body);
  return reply;
}

// Serves the requests of one admin connection until it ends, fails or stalls past the timeout.
asio::awaitable<void> serveAdmin(tcp::socket socket, store::Store& store, const Metrics& metrics,
                                 const AdminServer::StoreFigures& figures) {
  beast::tcp_stream stream(std::move(socket));
  // Outlives each request's parser: bytes read beyond one request, as when a client sends two at
  // once, wait here for the next.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kAdminHeaderLimit);
    parser.body_limit(kAdminBodyLimit);
    beast::error_code error;
    // Set once a turn and not again before the write, so the read, the store check and the write
    // share the ten seconds. A kept-alive connection that sends nothing ends by it too.
    stream.expires_after(kAdminTimeout);
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    const auto& request = parser.get();

    AdminReply reply;
    switch (MatchAdminRoute(request.method_string(), request.target())) {
      case AdminRoute::kHealth: {
        Result<void> checked =
            co_await awaitStore<void>([&store](auto done) { store.Check(std::move(done)); });
        reply = HealthReply(checked);
        break;
      }
      case AdminRoute::kMetrics:
        // `figures` may be empty, and calling an empty std::function throws, so default figures
        // stand in for it.
        reply = MetricsReply(metrics.Render(figures ? figures() : Metrics::StoreFigures{}));
        break;
      case AdminRoute::kNotFound:
        reply = plainReply(404, "Not Found\n");
        break;
      case AdminRoute::kMethodNotAllowed:
        reply = plainReply(405, "Method Not Allowed\n");
        reply.Allow = "GET, HEAD";
        break;
    }

    http::response<http::string_body> response{static_cast<http::status>(reply.Status),
                                               request.version()};
    response.set(http::field::content_type, reply.ContentType);
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::cache_control, "no-store");
    if (!reply.Allow.empty()) response.set(http::field::allow, reply.Allow);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(reply.Body);
    // Sets Content-Length from the body, so it comes after the body is filled and before a HEAD
    // clears it: "ok\n" gives 3 for both GET and HEAD.
    response.prepare_payload();
    // A HEAD reply declares the length of the body it does not carry.
    if (request.method() == http::verb::head) response.body().clear();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    if (error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  // Tells the peer that nothing more will come; an error here changes nothing, since the socket
  // closes when `stream` goes.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptAdmin(tcp::acceptor& acceptor, store::Store& store,
                                  const Metrics& metrics,
                                  const AdminServer::StoreFigures& figures) {
  // Out of descriptors, most likely: the public listener says so; this one waits a moment.
  AcceptPause trouble({}, std::chrono::milliseconds(100));
  while (acceptor.is_open()) {
    // as_tuple hands the error back as a value: a throw here would end the accept loop, while a
    // failed accept only leads to a pause.
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) break;
    if (error) {
      co_await trouble.After(acceptor, error);
      continue;
    }
    // Each connection runs as a coroutine of its own on the same loop, so the next accept need not
    // wait for it to end. `store`, `metrics` and `figures` go by reference and must outlive it.
    asio::co_spawn(acceptor.get_executor(), serveAdmin(std::move(socket), store, metrics, figures),
                   [](const std::exception_ptr& failure) {
                     // Null when the coroutine ended without an exception. Otherwise it is
                     // rethrown to reach its text, and accepting goes on.
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& exception) {
                       LogLine(std::string("admin: connection failed: ") + exception.what());
                     }
                   });
  }
}

}  // namespace

AdminRoute MatchAdminRoute(std::string_view method, std::string_view target) {
  // "/metrics?x=1" becomes "/metrics"; without a '?', `find` gives npos and the whole target
  // stays.
  target = target.substr(0, target.find('?'));
  // The path is judged before the method, so a POST to an unknown path gets 404, not 405.
  if (target != "/healthz" && target != "/metrics") return AdminRoute::kNotFound;
  if (method != "GET" && method != "HEAD") return AdminRoute::kMethodNotAllowed;
  return target == "/healthz" ? AdminRoute::kHealth : AdminRoute::kMetrics;
}

AdminReply HealthReply(const Result<void>& check) {
  if (check.ok()) return plainReply(200, "ok\n");
  return plainReply(503, "unavailable: " + check.error().Message + "\n");
}

AdminReply MetricsReply(std::string text) {
  AdminReply reply = plainReply(200, std::move(text));
  reply.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  return reply;
}

// Members are destroyed from last to first, so the acceptor goes before the context it belongs to.
// The thread must be joined by then, which `Stop` does; destroying a joinable std::thread ends the
// program.
struct AdminServer::Loop {
  asio::io_context Context{1};
  tcp::acceptor Acceptor{Context};
  std::thread Thread;
};

AdminServer::AdminServer(AdminEndpoint endpoint, store::Store& store, const Metrics& metrics,
                         StoreFigures figures)
    : endpoint_(std::move(endpoint)),
      store_(store),
      metrics_(metrics),
      figures_(std::move(figures)),
      loop_(std::make_unique<Loop>()) {}

AdminServer::~AdminServer() { Stop(); }

Result<void> AdminServer::Open() {
  const std::string where = "admin listen tcp " + ShownAddress(endpoint_.Host, std::to_string(endpoint_.Port));
  return openListener(loop_->Acceptor, where, endpoint_.Host, endpoint_.Port,
                      EmptyHost::kInvalid);
}

unsigned short AdminServer::Port() const {
  beast::error_code error;
  // Without an open socket the call sets `error` and gives an empty endpoint, so the port reads 0.
  return loop_->Acceptor.local_endpoint(error).port();
}

// Needs `Open` first: with a closed acceptor the accept loop ends at once and nothing is served.
void AdminServer::Start() {
  // The store learns this loop first, as it learns each loop of the HTTP server.
  asio::post(loop_->Context, [this] { store_.AttachEventLoop(loop_->Context); });
  asio::co_spawn(loop_->Context, acceptAdmin(loop_->Acceptor, store_, metrics_, figures_),
                 asio::detached);
  // Started after both pieces of work are queued, since `run` returns at once when it finds none.
  loop_->Thread = std::thread([this] { loop_->Context.run(); });
}

void AdminServer::Stop() {
  // Does not drain: `run` returns without finishing requests in progress. A server never started,
  // or already stopped, has no joinable thread, so the join is skipped.
  loop_->Context.stop();
  if (loop_->Thread.joinable()) loop_->Thread.join();
}

}  // namespace glimra::server
