#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra {

// Connects to 127.0.0.1:`port`; returns the socket, or -1 when nothing accepts there.
int ConnectLoopback(int port);

// Picks a TCP port on 127.0.0.1 that is free at the moment of asking.
int FreeLoopbackPort();

// A real `glimra server` on a free loopback port, in a fresh working directory with its storage in
// "uploads" below it. `settings` is the body of the settings object without the port, storage and
// listen address, e.g. R"("max_file_size": 100, "retention": "24h")". The daemon is killed when the
// object goes out of scope.
class TestDaemon {
 public:
  explicit TestDaemon(
      std::string_view settings = R"("max_file_size": 10485760, "retention": "24h")");

  // Whether the daemon came up and accepts connections.
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Directory() const { return directory_.path(); }
  std::string StoragePath() const { return directory_.path() + "/uploads"; }
  std::string Log() const { return process_->Stderr(); }
  bool WaitForLog(const std::string& text) const;

 private:
  TempDir directory_;
  TempDir output_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<BackgroundProcess> process_;
};

// One HTTP exchange over a fresh connection to 127.0.0.1:`port`: sends `request` as raw bytes,
// then reads until the peer closes (or 10 seconds pass) and returns everything received.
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

// Sends a request with the given method, target and body ("Connection: close" and a declared
// length) and parses the reply.
RawResponse HttpRequest(int port, std::string_view method, std::string_view target,
                        std::string_view body = {});

}  // namespace glimra
