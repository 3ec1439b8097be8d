// The load benchmark's own client, for the loads that a request-rate tool does not shape well:
// a few large transfers that must all be in flight at once, and many connections that only wait.
// Every transfer runs on its own thread over its own connection to 127.0.0.1, with a 60-second
// send and receive timeout, so each mode ends by itself.
//
//   load_client free-port                      prints a loopback port that was free a moment ago
//   load_client wait-port PORT SECONDS         exits 0 once 127.0.0.1:PORT accepts a connection,
//                                              1 if it does not within SECONDS
//   load_client upload PORT COUNT BYTES IDS    COUNT concurrent chunked POST /upload of BYTES
//                                              each; writes each 200 reply's body to the file IDS,
//                                              one a line
//   load_client take PORT IDS BYTES            one concurrent GET /download/ID for each line of
//                                              IDS; a take counts when it is a 200 of BYTES bytes
//   load_client idle PORT COUNT SECONDS        opens COUNT connections that each send half a
//                                              request line, prints "open N", holds them for
//                                              SECONDS, then closes them
//
// upload and take print "ok=N failed=N bytes=N seconds=S" (bytes: body bytes sent or received).
#include <signal.h>
#include <sys/uio.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "load_support.hpp"

namespace glimra::bench {
namespace {

constexpr int kTimeoutSeconds = 60;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kReadSize = 256 * 1024;

void setTimeouts(int fd) {
  timeval timeout{};
  timeout.tv_sec = kTimeoutSeconds;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Writes every byte of the pieces; false on an error or a timeout.
bool sendAll(int fd, std::vector<iovec> pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    ssize_t written = ::writev(fd, pieces.data() + first, static_cast<int>(pieces.size() - first));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(written);
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return true;
}

bool sendText(int fd, std::string_view text) {
  return sendAll(fd, {iovec{const_cast<char*>(text.data()), text.size()}});
}

struct Reply {
  int Status = 0;
  std::uint64_t BodyBytes = 0;
  // The first bytes of the body, as many as the caller asked to keep.
  std::string Body;
  bool Complete = false;
};

// Reads one reply whose head and body arrive on `fd`; the body is framed by its length, by
// chunks, or by the end of the connection.
Reply readReply(int fd, std::size_t keep) {
  Reply reply;
  std::vector<char> buffer(kReadSize);
  std::string head;
  std::optional<BodyFraming> framing;
  ChunkedDecoder chunks;
  auto take_body = [&](const char* bytes, std::size_t size) {
    reply.BodyBytes += size;
    if (reply.Body.size() < keep)
      reply.Body.append(bytes, std::min(size, keep - reply.Body.size()));
  };
  while (!reply.Complete) {
    ssize_t received = ::read(fd, buffer.data(), buffer.size());
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) {
      // The end of the connection ends a body that has neither a length nor chunks.
      reply.Complete = received == 0 && framing && !framing->Chunked && !framing->Length;
      return reply;
    }
    const char* bytes = buffer.data();
    auto size = static_cast<std::size_t>(received);
    if (!framing) {
      std::size_t scan_from = head.size() >= 3 ? head.size() - 3 : 0;
      head.append(bytes, size);
      std::size_t end = head.find("\r\n\r\n", scan_from);
      if (end == std::string::npos) continue;
      std::size_t after = head.size() - (end + 4);
      bytes += size - after;
      size = after;
      head.resize(end + 4);
      MessageHead parts = SplitHead(head);
      if (parts.StartLine.size() < 12 || !parts.StartLine.starts_with("HTTP/1.")) return reply;
      reply.Status = static_cast<int>(ParseNumber(parts.StartLine.substr(9, 3), 10).value_or(0));
      framing = FramingOf(parts.Fields);
      if (framing->Invalid) return reply;
      if (framing->Length && *framing->Length == 0) reply.Complete = true;
    }
    if (framing->Chunked) {
      chunks.Feed(bytes, size, take_body);
      if (chunks.Failed()) return reply;
      reply.Complete = chunks.Done();
    } else {
      take_body(bytes, size);
      reply.Complete = framing->Length && reply.BodyBytes >= *framing->Length;
    }
  }
  return reply;
}

std::string hostHeader(unsigned short port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// Sends `body` as a chunked upload on its own connection; the trimmed reply body of a 200, or
// nothing.
std::optional<std::string> uploadOnce(Descriptor& socket, unsigned short port,
                                      std::string_view body) {
  std::string head = "POST /upload HTTP/1.1\r\n" + hostHeader(port) +
                     "Content-Type: application/octet-stream\r\n"
                     "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  if (!sendText(socket.Get(), head)) return std::nullopt;
  static const char kLineEnd[] = "\r\n";
  for (std::size_t offset = 0; offset < body.size(); offset += kChunkSize) {
    std::size_t size = std::min(kChunkSize, body.size() - offset);
    char size_line[24];
    int line_length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    std::vector<iovec> pieces{
        {size_line, static_cast<std::size_t>(line_length)},
        {const_cast<char*>(body.data() + offset), size},
        {const_cast<char*>(kLineEnd), 2},
    };
    if (!sendAll(socket.Get(), std::move(pieces))) return std::nullopt;
  }
  if (!sendText(socket.Get(), "0\r\n\r\n")) return std::nullopt;
  Reply reply = readReply(socket.Get(), 256);
  if (reply.Status != 200 || !reply.Complete) return std::nullopt;
  std::string_view id = TrimSpaces(reply.Body);
  while (!id.empty() && id.back() == '\n') id = TrimSpaces(id.substr(0, id.size() - 1));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

bool takeOnce(Descriptor& socket, unsigned short port, const std::string& id,
              std::uint64_t expected_bytes, std::uint64_t& received) {
  std::string request =
      "GET /download/" + id + " HTTP/1.1\r\n" + hostHeader(port) + "Connection: close\r\n\r\n";
  if (!sendText(socket.Get(), request)) return false;
  Reply reply = readReply(socket.Get(), 0);
  received = reply.BodyBytes;
  return reply.Status == 200 && reply.Complete && reply.BodyBytes == expected_bytes;
}

struct Tally {
  std::size_t Ok = 0;
  std::size_t Failed = 0;
  std::uint64_t Bytes = 0;
  double Seconds = 0;
};

void printTally(const Tally& tally) {
  std::printf("ok=%zu failed=%zu bytes=%llu seconds=%.6f\n", tally.Ok, tally.Failed,
              static_cast<unsigned long long>(tally.Bytes), tally.Seconds);
}

// Runs `transfer(index, socket)` for each index on its own thread and connection; the transfers
// start together once every connection is open. `transfer` returns the body bytes moved, or
// nothing when the transfer failed.
template <typename Transfer>
Tally runConcurrently(unsigned short port, std::size_t count, Transfer transfer) {
  std::vector<std::optional<std::uint64_t>> moved(count);
  std::latch start(static_cast<std::ptrdiff_t>(count));
  auto began = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        Descriptor socket = ConnectLoopback(port);
        if (socket.Valid()) setTimeouts(socket.Get());
        start.arrive_and_wait();
        if (socket.Valid()) moved[i] = transfer(i, socket);
      });
    }
  }
  Tally tally;
  tally.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (const auto& bytes : moved) {
    if (bytes) {
      ++tally.Ok;
      tally.Bytes += *bytes;
    } else {
      ++tally.Failed;
    }
  }
  return tally;
}

std::string patternBytes(std::size_t size) {
  std::mt19937_64 generator(size);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t value = generator();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      bytes[i + j] = static_cast<char>(value >> (8 * j));
    }
  }
  return bytes;
}

int upload(unsigned short port, std::size_t count, std::size_t size, const char* ids_path) {
  const std::string body = patternBytes(size);
  std::vector<std::string> ids(count);
  Tally tally = runConcurrently(
      port, count, [&](std::size_t i, Descriptor& socket) -> std::optional<std::uint64_t> {
        std::optional<std::string> id = uploadOnce(socket, port, body);
        if (!id) return std::nullopt;
        ids[i] = std::move(*id);
        return body.size();
      });
  std::ofstream out(ids_path, std::ios::trunc);
  for (const std::string& id : ids) {
    if (!id.empty()) out << id << '\n';
  }
  if (!out.flush()) Fail(ids_path);
  printTally(tally);
  return 0;
}

int take(unsigned short port, const char* ids_path, std::uint64_t expected_bytes) {
  std::ifstream in(ids_path);
  std::vector<std::string> ids;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  Tally tally = runConcurrently(
      port, ids.size(), [&](std::size_t i, Descriptor& socket) -> std::optional<std::uint64_t> {
        std::uint64_t received = 0;
        if (!takeOnce(socket, port, ids[i], expected_bytes, received)) return std::nullopt;
        return received;
      });
  printTally(tally);
  return 0;
}

int idle(unsigned short port, std::size_t count, unsigned seconds) {
  std::vector<Descriptor> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Descriptor socket = ConnectLoopback(port);
    if (!socket.Valid() || !sendText(socket.Get(), "GET /downl")) break;
    sockets.push_back(std::move(socket));
  }
  std::printf("open %zu\n", sockets.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return sockets.size() == count ? 0 : 1;
}

int freePort() {
  Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) Fail("socket");
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("bind");
  }
  std::printf("%u\n", static_cast<unsigned>(BoundPort(socket.Get())));
  return 0;
}

int waitPort(unsigned short port, unsigned seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ConnectLoopback(port).Valid()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 1;
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: load_client free-port | wait-port PORT SECONDS | upload PORT COUNT BYTES IDS |"
      " take PORT IDS BYTES | idle PORT COUNT SECONDS\n",
      stderr);
  std::exit(2);
}

// The numeric argument at `index`, at most `limit`.
std::uint64_t numberArgument(int argc, char** argv, int index, std::uint64_t limit) {
  if (index >= argc) usage();
  std::optional<std::uint64_t> value = ParseNumber(argv[index], 10);
  if (!value || *value > limit) usage();
  return *value;
}

}  // namespace
}  // namespace glimra::bench

int main(int argc, char** argv) {
  using namespace glimra::bench;
  if (argc < 2) usage();
  // A peer that closes early shows as a failed write, not as the end of the program.
  ::signal(SIGPIPE, SIG_IGN);
  std::string_view mode = argv[1];
  if (mode == "free-port" && argc == 2) return freePort();
  if (argc < 3) usage();
  auto port = static_cast<unsigned short>(numberArgument(argc, argv, 2, 65535));
  if (mode == "wait-port" && argc == 4) {
    return waitPort(port, static_cast<unsigned>(numberArgument(argc, argv, 3, 600)));
  }
  if (mode == "upload" && argc == 6) {
    return upload(port, numberArgument(argc, argv, 3, 1024),
                  numberArgument(argc, argv, 4, std::uint64_t{1} << 30), argv[5]);
  }
  if (mode == "take" && argc == 5) {
    return take(port, argv[3], numberArgument(argc, argv, 4, std::uint64_t{1} << 30));
  }
  if (mode == "idle" && argc == 5) {
    return idle(port, numberArgument(argc, argv, 3, 100000),
                static_cast<unsigned>(numberArgument(argc, argv, 4, 600)));
  }
  usage();
}
