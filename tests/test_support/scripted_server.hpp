#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace glimra {

// A loopback server that answers one connection after another with canned replies, one per
// connection in order, and keeps every request it received as raw bytes.
class ScriptedServer {
 public:
  // After the reply, what the server does with the connection.
  enum class Then {
    kClose,        // Closes it.
    kSendForever,  // Sends "A" bytes until the peer goes away (at most kMaxEndless bytes).
  };
  // The most bytes an endless reply sends before the server gives up on its own.
  static constexpr std::size_t kMaxEndless = std::size_t{1} << 30;

  explicit ScriptedServer(std::vector<std::string> replies, Then then = Then::kClose)
      : replies_(std::move(replies)), then_(then) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  int Port() const { return port_; }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits until every reply was given (or the server gave up) and returns the requests.
  const std::vector<std::string>& Requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  static bool requestComplete(const std::string& received) {
    std::size_t head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string_view head(received.data(), head_end);
    if (head.find("Transfer-Encoding: chunked") != std::string_view::npos) {
      return received.ends_with("\r\n0\r\n\r\n");
    }
    return true;
  }

  void serve() {
    for (const std::string& reply : replies_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 10000) <= 0) return;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string received;
      char buffer[65536];
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!requestComplete(received) && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
      }
      requests_.push_back(received);
      std::string_view rest = reply;
      while (!rest.empty()) {
        ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      if (then_ == Then::kSendForever) sendForever(connection);
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    }
  }

  static void sendForever(int connection) {
    const std::string filler(65536, 'A');
    std::size_t sent_total = 0;
    while (sent_total < kMaxEndless) {
      ssize_t sent = ::send(connection, filler.data(), filler.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      sent_total += static_cast<std::size_t>(sent);
    }
  }

  std::vector<std::string> replies_;
  Then then_;
  std::vector<std::string> requests_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace glimra
