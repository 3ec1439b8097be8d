#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/config.hpp"
#include "server/metrics.hpp"
#include "store/store.hpp"

namespace glimra::server {

// What the admin listener answers.
struct AdminReply {
  unsigned Status = 200;
  std::string_view ContentType = "text/plain; charset=utf-8";
  std::string_view Allow;  // Set on 405.
  std::string Body;
};

// The admin routes.
enum class AdminRoute { kHealth, kMetrics, kNotFound, kMethodNotAllowed };

// Maps a request to its route: GET or HEAD of "/healthz" or "/metrics" (a query is ignored), 405
// for another method on those paths, 404 for any other path.
AdminRoute MatchAdminRoute(std::string_view method, std::string_view target);

// The reply to /healthz for the store's answer: 200 "ok", or 503 with the reason.
AdminReply HealthReply(const Result<void>& check);

// The reply to /metrics: `text` in the Prometheus text format.
AdminReply MetricsReply(std::string text);

// A second, small HTTP/1.1 listener for operators and monitoring: /healthz asks the store whether
// it answers, /metrics renders the daemon's metrics. One event loop on a thread of its own, so
// that a scrape never waits behind the public traffic and never slows it.
class AdminServer {
 public:
  // Gives what the store reports at scrape time.
  using StoreFigures = std::function<Metrics::StoreFigures()>;

  // `store` and `metrics` must outlive the server.
  AdminServer(AdminEndpoint endpoint, store::Store& store, const Metrics& metrics,
              StoreFigures figures);
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;
  // Stops the listener and waits for its thread.
  ~AdminServer();

  // Opens the listening socket. On failure the message names the admin address and the step
  // that failed, e.g. "admin listen tcp 127.0.0.1:9100: bind: Address already in use".
  Result<void> Open();

  // The port the listening socket is bound to.
  unsigned short Port() const;

  // Starts serving on a thread of its own; returns at once.
  void Start();

  // Stops serving and waits for the thread. Safe to call more than once.
  void Stop();

  // The event loop and the listening socket; defined where they run.
  struct Loop;

 private:
  AdminEndpoint endpoint_;
  store::Store& store_;
  const Metrics& metrics_;
  StoreFigures figures_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace glimra::server
