#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra {

// Picks a TCP port on 127.0.0.1 that is free at the moment of asking.
int FreeLoopbackPort();

// A socket listening on a free port of 127.0.0.1, which stays taken while the socket is open; its
// port goes to `port`. Empty (and `port` 0) when none can be made.
UniqueFd HoldLoopbackPort(int& port);

// The settings of a daemon as shipped: the default cap, which takes the largest drop a sender
// makes, and the default retention.
std::string ShippedSettings();

// A real `glimra server` on a free loopback port, in a fresh working directory with its storage in
// "uploads" below it. `settings` is the body of the settings object without the port, storage and
// listen address, e.g. R"("max_file_size": 100, "retention": "24h")". The daemon is killed when the
// object goes out of scope.
class TestDaemon {
 public:
  explicit TestDaemon(std::string_view settings = ShippedSettings());
  // The same, started through `wrapper`: its arguments (the first a program's path) come before
  // the daemon's command line, e.g. {"/usr/bin/unshare", "--pid", "--kill-child"}. The wrapper
  // must end the daemon when it is killed itself, since only the wrapper is killed at the end.
  TestDaemon(std::string_view settings, const std::vector<std::string>& wrapper);

  // Whether the daemon came up and accepts connections.
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Directory() const { return directory_.path(); }
  std::string StoragePath() const { return directory_.path() + "/uploads"; }
  std::string Log() const { return process_->Stderr(); }
  std::string Output() const { return process_->Stdout(); }
  // Waits up to `timeout` for `text` to appear in the log.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits up to `timeout` for the daemon to exit; its status, or -1.
  int WaitForExit(std::chrono::milliseconds timeout) { return process_->WaitForExit(timeout); }
  // The daemon's pid, or the wrapper's when started through one.
  pid_t Pid() const { return process_->Pid(); }
  // The daemon's resident set size in KiB, from /proc; 0 when it cannot be read.
  long ResidentKib() const;

 private:
  TempDir directory_;
  TempDir output_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<BackgroundProcess> process_;
};

// A connection to 127.0.0.1:`port`, or an empty descriptor when none can be made.
UniqueFd ConnectLoopback(int port);

// Sends all of `bytes`; false when the connection failed.
bool SendAll(int fd, std::string_view bytes);

// Reads until the peer closes or `timeout` passes, and returns what came.
std::string ReceiveUntilClosed(int fd, std::chrono::milliseconds timeout);

// Reads and drops what comes until the peer closes the connection (true) or `timeout` passes
// (false).
bool WaitForClose(int fd, std::chrono::milliseconds timeout);

// One HTTP exchange over a fresh connection to 127.0.0.1:`port`: sends `request` as raw bytes,
// then reads until the peer closes (or 30 seconds pass) and returns everything received.
std::string SendRawHttp(int port, std::string_view request);

// A response taken apart: status code, header block (lines as received) and body.
struct RawResponse {
  int Status = 0;
  std::string Headers;
  std::string Body;
  // The value of the first header of that name (case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
};

// Splits the first response in `raw`; the body is everything after the header block.
RawResponse ParseRawResponse(const std::string& raw);

// Sends a request with the given method, target, body ("Connection: close" and a declared
// length) and further header lines (each ending in CRLF), and parses the reply.
RawResponse HttpRequest(int port, std::string_view method, std::string_view target,
                        std::string_view body = {}, std::string_view headers = {});

}  // namespace glimra
