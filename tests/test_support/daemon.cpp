/*
 * Runs a real server process for tests and talks to it over IPv4 loopback sockets. Constructing a
 * daemon picks a free port, writes a config file, starts the binary and retries the port until a
 * connection succeeds or 20 seconds pass. The request helpers build on one another: HttpRequest
 * formats the text, SendRawHttp connects, sends and reads to the end, and ParseRawResponse splits
 * the result. Socket failures come back as empty values, false or 0, so callers have to check.
 */
#include "common/drop_facts.hpp"
#include "test_support/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace glimra {
namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Binding with sin_port left at zero makes the kernel choose a free port, which getsockname then
// reads back. The socket is closed before returning so that the daemon can bind the number itself;
// 0 means failure.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Unlike FreeLoopbackPort, this keeps the port occupied for as long as the caller owns the
// returned descriptor. On failure the descriptor is empty and port stays 0.
UniqueFd HoldLoopbackPort(int& port) {
  port = 0;
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!holder || ::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(holder.get(), 1) != 0 ||
      ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueFd();
  }
  port = ntohs(address.sin_port);
  return holder;
}

// A fragment of JSON members without braces or a leading comma, because the TestDaemon constructor
// adds both around its settings.
std::string ShippedSettings() {
  return R"("max_file_size": )" + std::to_string(kMaxSealedSize) + R"(, "retention": "24h")";
}

TestDaemon::TestDaemon(std::string_view settings) : TestDaemon(settings, {}) {}

TestDaemon::TestDaemon(std::string_view settings, const std::vector<std::string>& wrapper) {
  port_ = FreeLoopbackPort();
  std::string config_path = directory_.path() + "/glimra.json";
  {
    // The inner scope closes the stream, so the whole config is on disk before the process starts.
    // The port is written as a JSON string, for example "port": "43127".
    std::ofstream config(config_path);
    config << R"({"port": ")" << port_ << R"(", "storage_path": "uploads", )"
           << R"("bind_address": "127.0.0.1")";
    if (!settings.empty()) config << ", " << settings;
    config << "}";
  }
  // The wrapper's words come first, so a wrapper command receives the server's command line as its
  // own arguments.
  std::vector<std::string> arguments = wrapper;
  arguments.insert(arguments.end(), {GlimraBinary(), "server", "-config", config_path});
  process_ = std::make_unique<BackgroundProcess>(arguments, directory_.path(), output_.path());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connectLoopback(port_);
    if (fd >= 0) {
      ::close(fd);
      // Set only after a connection was accepted; when the deadline passes, the constructor still
      // returns normally.
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool TestDaemon::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return process_->WaitForStderr(text, timeout);
}

long TestDaemon::ResidentKib() const {
  std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The offset 6 skips "VmRSS:"; atol then passes over the padding and stops at the unit, so
    // "VmRSS:  5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

UniqueFd ConnectLoopback(int port) {
  UniqueFd fd(connectLoopback(port));
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process. A send may take only part of the bytes, hence the loop.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string ReceiveUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string received;
  char buffer[65536];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    // Short poll slices let the loop recheck the deadline while the peer is silent. On timeout the
    // bytes received so far are returned, just as after a close.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

bool WaitForClose(int fd, std::chrono::milliseconds timeout) {
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    // Incoming data is read and discarded; end of stream and a receive error both count as closed.
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

std::string SendRawHttp(int port, std::string_view request) {
  UniqueFd fd = ConnectLoopback(port);
  if (!fd) return {};
  SendAll(fd.get(), request);
  // A bound, not an expectation: a reply comes as soon as the daemon has stored the last piece,
  // which under ThreadSanitizer on a loaded machine took over ten seconds for 8 MiB into Redis.
  return ReceiveUntilClosed(fd.get(), std::chrono::seconds(30));
}

std::string RawResponse::Header(std::string_view name) const {
  std::size_t start = 0;
  while (start < Headers.size()) {
    std::size_t end = Headers.find("\r\n", start);
    if (end == std::string::npos) end = Headers.size();
    std::string_view line(Headers.data() + start, end - start);
    std::size_t colon = line.find(':');
    // Requiring the colon right at name.size() rules out longer names sharing the prefix, and
    // keeps the case-insensitive comparison inside the line.
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end + 2;
  }
  return {};
}

RawResponse ParseRawResponse(const std::string& raw) {
  RawResponse response;
  std::size_t header_end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters with the status code at offset 9, so anything shorter cannot
  // hold one.
  if (raw.size() < 12 || header_end == std::string::npos) return response;
  response.Status = std::atoi(raw.substr(9, 3).c_str());
  std::size_t first_line_end = raw.find("\r\n");
  response.Headers = raw.substr(first_line_end + 2, header_end - first_line_end - 2);
  response.Body = raw.substr(header_end + 4);
  return response;
}

RawResponse HttpRequest(int port, std::string_view method, std::string_view target,
                        std::string_view body, std::string_view headers) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Each extra header must end with its own CRLF, since the next header is appended directly.
  // "Connection: close" lets the read finish when the server closes rather than at the timeout.
  request.append(headers);
  request.append("Connection: close\r\nContent-Length: ").append(std::to_string(body.size()));
  request.append("\r\n\r\n").append(body);
  return ParseRawResponse(SendRawHttp(port, request));
}

}  // namespace glimra
