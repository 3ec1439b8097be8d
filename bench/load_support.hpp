#pragma once

// Pieces shared by the load benchmark's own programs (floor_server, load_client): an owned
// descriptor, loopback sockets, and the few HTTP/1.1 framing rules they need. Plain POSIX, no
// Boost, so that the floors measure the system calls and not a library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace glimra::bench {

// Prints "<program>: <what>: <system error text>" and ends the program with status 1. The load
// programs have no caller to hand an error to: the benchmark script reads their exit status.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(errno));
  std::exit(1);
}

// Owns one file descriptor and closes it when destroyed. Movable, not copyable.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in LoopbackAddress(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A blocking TCP connection to 127.0.0.1:port with Nagle off; an invalid descriptor when the
// connection is refused.
inline Descriptor ConnectLoopback(unsigned short port) {
  Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) Fail("socket");
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Descriptor();
  }
  int on = 1;
  (void)::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

// The port a bound socket was given.
inline unsigned short BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
  return ntohs(address.sin_port);
}

// Parses a whole decimal or hexadecimal number; nothing on an empty text, a stray character or
// an overflow.
inline std::optional<std::uint64_t> ParseNumber(std::string_view text, unsigned base) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

inline std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A message head split at its first line: `Fields` holds the header lines, each ending in CRLF.
struct MessageHead {
  std::string_view StartLine;
  std::string_view Fields;
};

// Splits a head that ends with the blank line (CRLF CRLF).
inline MessageHead SplitHead(std::string_view head) {
  std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return {head, {}};
  return {head.substr(0, line_end), head.substr(line_end + 2)};
}

// The value of the first header field called `name` (in any letter case), without surrounding
// spaces; nothing when the field is absent.
inline std::optional<std::string_view> FindField(std::string_view fields, std::string_view name) {
  while (!fields.empty()) {
    std::size_t line_end = fields.find('\n');
    std::string_view line = fields.substr(0, line_end);
    fields = line_end == std::string_view::npos ? std::string_view() : fields.substr(line_end + 1);
    std::size_t colon = line.find(':');
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      return TrimSpaces(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

// How a message's body is delimited: by a declared length, by chunks, or (for a reply without
// either) by the end of the connection.
struct BodyFraming {
  bool Chunked = false;
  std::optional<std::uint64_t> Length;
  bool Invalid = false;
};

inline BodyFraming FramingOf(std::string_view fields) {
  BodyFraming framing;
  if (auto coding = FindField(fields, "Transfer-Encoding")) {
    framing.Chunked = coding->size() == 7 && ::strncasecmp(coding->data(), "chunked", 7) == 0;
    framing.Invalid = !framing.Chunked;
  } else if (auto length = FindField(fields, "Content-Length")) {
    framing.Length = ParseNumber(*length, 10);
    framing.Invalid = !framing.Length;
  }
  return framing;
}

// Takes a chunked body apart as its bytes arrive in pieces of any size. Feed() hands each run of
// chunk data to `on_data` and stops right after the body's last line, returning how many bytes it
// consumed (the rest belongs to the next message). Chunk extensions and trailer fields are read
// and dropped.
class ChunkedDecoder {
 public:
  template <typename OnData>
  std::size_t Feed(const char* bytes, std::size_t size, OnData&& on_data) {
    std::size_t used = 0;
    while (used < size && state_ != State::kDone && state_ != State::kFailed) {
      if (state_ == State::kData) {
        std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk_left_, static_cast<std::uint64_t>(size - used)));
        on_data(bytes + used, take);
        used += take;
        chunk_left_ -= take;
        if (chunk_left_ == 0) state_ = State::kDataEnd;
        continue;
      }
      char c = bytes[used++];
      if (c != '\n') {
        if (line_.size() > kLineLimit) state_ = State::kFailed;
        line_.push_back(c);
        continue;
      }
      endLine();
    }
    return used;
  }

  bool Done() const { return state_ == State::kDone; }
  bool Failed() const { return state_ == State::kFailed; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  static constexpr std::size_t kLineLimit = 4096;

  void endLine() {
    std::string_view line = TrimSpaces(line_);
    switch (state_) {
      case State::kSize: {
        std::optional<std::uint64_t> size =
            ParseNumber(TrimSpaces(line.substr(0, line.find(';'))), 16);
        if (!size) {
          state_ = State::kFailed;
        } else if (*size == 0) {
          state_ = State::kTrailer;
        } else {
          chunk_left_ = *size;
          state_ = State::kData;
        }
        break;
      }
      case State::kDataEnd:
        state_ = line.empty() ? State::kSize : State::kFailed;
        break;
      case State::kTrailer:
        if (line.empty()) state_ = State::kDone;
        break;
      default:
        break;
    }
    line_.clear();
  }

  State state_ = State::kSize;
  std::uint64_t chunk_left_ = 0;
  std::string line_;
};

}  // namespace glimra::bench
