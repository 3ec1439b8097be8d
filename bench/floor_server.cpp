// The floor that the daemon's HTTP figures are held against: about the least a server on this
// machine can spend per request, measured in the same run as the daemon. One epoll loop per core,
// each on its own listening socket (SO_REUSEPORT); HTTP/1.1 keep-alive; a head is read up to its
// blank line and only the request line, Connection and the body's framing (Content-Length or
// chunked) are looked at.
//
//   floor_server respond        answers every request 200 with --reply-bytes bytes (36 unless
//                               told), dropping the request body
//   floor_server sink DIR       writes each request body to a new file in DIR as it arrives
//                               (create, write, close) and answers the file's 36-character name
//   floor_server copy DIR       answers GET /download/NAME with the file DIR/NAME, copied to the
//                               socket by read() and write() through a 64 KiB buffer
//   floor_server items DIR      stores and takes small items with bench/floor_fs's file steps, in
//                               the request path: a body goes to the worker's private name
//                               (create, write, close), is renamed to a fresh 36-character name
//                               and that name is the answer; GET /download/NAME renames the item
//                               to a private name, opens, reads, closes and unlinks it, and
//                               answers its bytes (404 when it is not there)
//   floor_server redis HOST:PORT
//                               stores and takes items in the redis-server at HOST:PORT (127.0.0.1
//                               or [::1]) as one string each, the way the daemon's Redis store
//                               lays them out: an upload's body is gathered as it arrives into
//                               pieces of 64 KiB (the last one shorter), each APPENDed to a fresh
//                               key "floor:NAME" at once, each reply's length checked, and the
//                               36-character NAME is the answer; GET /download/NAME asks the
//                               key's STRLEN (404 when it is missing), reads it by GETRANGE one
//                               64 KiB piece at a time, writing each piece to the socket before
//                               asking for the next, and then DELs it
//
// The redis mode's commands are in the request path: each worker thread owns one blocking hiredis
// connection and waits for every reply. A worker blocked on a reply sleeps in read(), so it spends
// no CPU while redis-server works, and the CPU figure of this process is what it spends itself.
//
// Options: --port N (0, the default, takes any free port), --threads N (default: one per core),
// --reply-bytes N, --lifetime SECONDS (default 600: the server ends itself then, so that a
// forgotten one does not linger). Prints "floor_server listening on 127.0.0.1:PORT" once every
// socket listens. Listens on loopback only.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "load_support.hpp"

namespace glimra::bench {
namespace {

enum class Mode { kRespond, kSink, kCopy, kItems, kRedis };

struct Options {
  Mode ServeMode = Mode::kRespond;
  std::string Directory;
  std::string RedisHost;
  int RedisPort = 0;
  unsigned short Port = 0;
  unsigned Threads = 0;
  std::size_t ReplyBytes = 36;
  unsigned Lifetime = 600;
};

constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::string_view kDownloadPrefix = "/download/";
constexpr std::string_view kKeyPrefix = "floor:";

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyFree>;

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
using RedisContext = std::unique_ptr<redisContext, ContextFree>;

// A blocking connection to the redis-server at host:port; ends the program when there is none.
RedisContext ConnectRedis(const std::string& host, int port) {
  RedisContext context(redisConnect(host.c_str(), port));
  if (!context || context->err != 0) {
    std::fprintf(stderr, "floor_server: redis %s:%d: %s\n", host.c_str(), port,
                 context ? context->errstr : "no memory");
    std::exit(1);
  }
  return context;
}

// Sends one command of the arguments given (at most four) and waits for its reply; ends the
// program when the connection fails, as every later command would.
RedisReply RedisCommand(redisContext* context, std::initializer_list<std::string_view> arguments) {
  const char* parts[4];
  std::size_t lengths[4];
  int count = 0;
  if (arguments.size() > 4) std::abort();
  for (std::string_view argument : arguments) {
    parts[count] = argument.data();
    lengths[count] = argument.size();
    ++count;
  }
  RedisReply reply(static_cast<redisReply*>(redisCommandArgv(context, count, parts, lengths)));
  if (!reply) {
    std::fprintf(stderr, "floor_server: redis: %s\n", context->errstr);
    std::exit(1);
  }
  return reply;
}

enum class Phase { kHead, kLengthBody, kChunkedBody };

struct Connection {
  explicit Connection(int fd) : Socket(fd) {}

  Descriptor Socket;
  Phase ReadPhase = Phase::kHead;
  std::string Head;
  std::string Target;
  bool CloseRequested = false;
  std::uint64_t BodyLeft = 0;
  ChunkedDecoder Chunks;
  // sink: the file the body goes to; copy: the file being sent.
  Descriptor File;
  std::string FileName;
  bool WriteFailed = false;
  // redis: the key an upload is appended to (with the bytes appended so far and the piece being
  // gathered), or the key a take reads (with the offset of its next piece and the piece being
  // sent).
  std::string Key;
  bool Storing = false;
  std::uint64_t Appended = 0;
  std::string Gathered;
  std::uint64_t TakeOffset = 0;
  RedisReply Piece;

  // Reply bytes not yet written, then (copy) file bytes read but not yet written, or (redis) the
  // piece not yet written, then the rest of the file or the key.
  std::string Out;
  std::size_t OutSent = 0;
  std::vector<char> CopyBuffer;
  std::size_t CopyStart = 0;
  std::size_t CopyEnd = 0;
  std::uint64_t FileLeft = 0;
  bool CloseAfterReply = false;
  bool WatchingWrites = false;
};

// Writes all of `size` bytes to a regular file; false on an error.
bool writeAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

class Worker {
 public:
  Worker(const Options& options, Descriptor listener, unsigned index, RedisContext redis)
      : options_(options),
        listener_(std::move(listener)),
        redis_(std::move(redis)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        index_(index),
        reply_body_(options.ReplyBytes, 'x') {
    if (!epoll_.Valid()) Fail("epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener_.Get();
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listener_.Get(), &event) != 0) Fail("epoll_ctl");
  }

  [[noreturn]] void Run() {
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(kBufferSize);
    while (true) {
      int count = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        Fail("epoll_wait");
      }
      for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_.Get()) {
          acceptAll();
          continue;
        }
        auto found = connections_.find(fd);
        if (found == connections_.end()) continue;
        Connection& connection = *found->second;
        bool keep = true;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          keep = onReadable(connection, buffer);
        }
        if (keep && (events[i].events & EPOLLOUT)) keep = flush(connection);
        if (!keep) connections_.erase(found);
      }
    }
  }

 private:
  void acceptAll() {
    while (true) {
      int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto connection = std::make_unique<Connection>(fd);
      int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) continue;
      connections_[fd] = std::move(connection);
    }
  }

  // Reads what the socket has; false when the connection is to be closed.
  bool onReadable(Connection& connection, std::vector<char>& buffer) {
    while (true) {
      ssize_t received = ::read(connection.Socket.Get(), buffer.data(), buffer.size());
      if (received < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      if (received == 0) return false;
      if (!feed(connection, buffer.data(), static_cast<std::size_t>(received))) return false;
    }
  }

  bool feed(Connection& connection, const char* bytes, std::size_t size) {
    while (size > 0) {
      switch (connection.ReadPhase) {
        case Phase::kHead: {
          std::string& head = connection.Head;
          std::size_t scan_from = head.size() >= 3 ? head.size() - 3 : 0;
          head.append(bytes, size);
          std::size_t end = head.find("\r\n\r\n", scan_from);
          if (end == std::string::npos) return head.size() <= kHeadLimit;
          // The bytes after the blank line are the tail of this read: they start the body.
          std::size_t after = head.size() - (end + 4);
          bytes += size - after;
          size = after;
          head.resize(end + 4);
          if (!startRequest(connection)) return false;
          break;
        }
        case Phase::kLengthBody: {
          std::size_t take = static_cast<std::size_t>(
              std::min<std::uint64_t>(connection.BodyLeft, static_cast<std::uint64_t>(size)));
          consume(connection, bytes, take);
          bytes += take;
          size -= take;
          connection.BodyLeft -= take;
          if (connection.BodyLeft == 0 && !finishRequest(connection)) return false;
          break;
        }
        case Phase::kChunkedBody: {
          std::size_t used = connection.Chunks.Feed(
              bytes, size,
              [&](const char* data, std::size_t length) { consume(connection, data, length); });
          bytes += used;
          size -= used;
          if (connection.Chunks.Failed()) return false;
          if (connection.Chunks.Done() && !finishRequest(connection)) return false;
          break;
        }
      }
      if (connection.WriteFailed) return false;
    }
    return true;
  }

  void consume(Connection& connection, const char* bytes, std::size_t size) {
    if (connection.Storing) {
      gather(connection, bytes, size);
      return;
    }
    if (!connection.File.Valid()) return;
    if (!writeAll(connection.File.Get(), bytes, size)) connection.WriteFailed = true;
  }

  bool startRequest(Connection& connection) {
    MessageHead head = SplitHead(connection.Head);
    std::string_view line = head.StartLine;
    std::size_t first_space = line.find(' ');
    std::size_t second_space = line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
      return false;
    }
    connection.Target.assign(line.substr(first_space + 1, second_space - first_space - 1));
    std::optional<std::string_view> persistence = FindField(head.Fields, "Connection");
    connection.CloseRequested =
        line.ends_with("HTTP/1.0") || (persistence && persistence->size() == 5 &&
                                       ::strncasecmp(persistence->data(), "close", 5) == 0);

    BodyFraming framing = FramingOf(head.Fields);
    if (framing.Invalid) return false;
    bool has_body = framing.Chunked || framing.Length.value_or(0) > 0;
    if ((options_.ServeMode == Mode::kSink || options_.ServeMode == Mode::kItems) && has_body) {
      connection.FileName = options_.ServeMode == Mode::kSink ? nextName() : privateName("store");
      std::string path = options_.Directory + "/" + connection.FileName;
      connection.File.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!connection.File.Valid()) return false;
    }
    if (options_.ServeMode == Mode::kRedis && has_body) {
      connection.FileName = nextName();
      connection.Key.assign(kKeyPrefix).append(connection.FileName);
      connection.Storing = true;
      connection.Appended = 0;
      connection.Gathered.clear();
    }
    if (framing.Chunked) {
      connection.Chunks = ChunkedDecoder();
      connection.ReadPhase = Phase::kChunkedBody;
    } else if (has_body) {
      connection.BodyLeft = *framing.Length;
      connection.ReadPhase = Phase::kLengthBody;
    } else {
      return finishRequest(connection);
    }
    return true;
  }

  bool finishRequest(Connection& connection) {
    connection.ReadPhase = Phase::kHead;
    connection.Head.clear();
    // A reply still streaming a file cannot have another queued behind it.
    if (connection.FileLeft > 0) return false;
    connection.CloseAfterReply = connection.CloseRequested;
    switch (options_.ServeMode) {
      case Mode::kRespond:
        queueReply(connection, "200 OK", reply_body_);
        break;
      case Mode::kSink:
        if (connection.File.Valid()) {
          connection.File.Reset();
          queueReply(connection, "200 OK", connection.FileName);
        } else {
          queueReply(connection, "200 OK", reply_body_);
        }
        break;
      case Mode::kCopy:
        startFile(connection);
        break;
      case Mode::kItems:
        if (!connection.File.Valid()) {
          takeItem(connection);
          break;
        }
        connection.File.Reset();
        if (!storeItem(connection)) return false;
        break;
      case Mode::kRedis:
        if (!connection.Storing) {
          startTake(connection);
          break;
        }
        if (!connection.Gathered.empty()) {
          appendPiece(connection, connection.Gathered.data(), connection.Gathered.size());
          connection.Gathered.clear();
        }
        connection.Storing = false;
        connection.Key.clear();
        if (connection.WriteFailed) return false;
        queueReply(connection, "200 OK", connection.FileName);
        break;
    }
    return flush(connection);
  }

  void queueReply(Connection& connection, std::string_view status, std::string_view body,
                  std::uint64_t declared_length = 0) {
    std::string& out = connection.Out;
    out.append("HTTP/1.1 ").append(status).append("\r\nContent-Length: ");
    out.append(std::to_string(body.empty() ? declared_length : body.size())).append("\r\n");
    if (connection.CloseAfterReply) out.append("Connection: close\r\n");
    out.append("\r\n").append(body);
  }

  void startFile(Connection& connection) {
    std::string_view target = connection.Target;
    std::string_view name = target.starts_with(kDownloadPrefix)
                                ? target.substr(kDownloadPrefix.size())
                                : std::string_view();
    struct stat status {};
    if (!name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos) {
      std::string path = options_.Directory + "/" + std::string(name);
      connection.File.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (!connection.File.Valid() || ::fstat(connection.File.Get(), &status) != 0) {
      connection.File.Reset();
      queueReply(connection, "404 Not Found", {});
      return;
    }
    connection.FileLeft = static_cast<std::uint64_t>(status.st_size);
    queueReply(connection, "200 OK", {}, connection.FileLeft);
  }

  // items: moves the written private file to a fresh name and answers that name.
  bool storeItem(Connection& connection) {
    std::string name = nextName();
    std::string from = options_.Directory + "/" + connection.FileName;
    std::string to = options_.Directory + "/" + name;
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    queueReply(connection, "200 OK", name);
    return true;
  }

  // items: answers GET /download/NAME with the item's bytes, taking it the way bench/floor_fs
  // does: rename to a private name, open, read, close, unlink.
  void takeItem(Connection& connection) {
    std::string_view target = connection.Target;
    std::string_view name = target.starts_with(kDownloadPrefix)
                                ? target.substr(kDownloadPrefix.size())
                                : std::string_view();
    std::string taken = options_.Directory + "/" + privateName("take");
    bool found = !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
                 ::rename((options_.Directory + "/").append(name).c_str(), taken.c_str()) == 0;
    Descriptor file(found ? ::open(taken.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (!file.Valid()) {
      queueReply(connection, "404 Not Found", {});
      return;
    }
    if (item_buffer_.empty()) item_buffer_.resize(kBufferSize);
    // A read shorter than asked for is the end of a regular file.
    std::size_t size = 0;
    while (true) {
      ssize_t got = ::read(file.Get(), item_buffer_.data() + size, item_buffer_.size() - size);
      if (got <= 0) break;
      size += static_cast<std::size_t>(got);
      if (size < item_buffer_.size()) break;
      item_buffer_.resize(item_buffer_.size() * 2);
    }
    file.Reset();
    ::unlink(taken.c_str());
    queueReply(connection, "200 OK", std::string_view(item_buffer_.data(), size));
  }

  // redis: gathers an upload's bytes into pieces of kBufferSize and appends each full one; bytes
  // that arrive while nothing is gathered make whole pieces without being gathered.
  void gather(Connection& connection, const char* bytes, std::size_t size) {
    std::string& gathered = connection.Gathered;
    while (size > 0 && !connection.WriteFailed) {
      if (gathered.empty() && size >= kBufferSize) {
        appendPiece(connection, bytes, kBufferSize);
        bytes += kBufferSize;
        size -= kBufferSize;
        continue;
      }
      if (gathered.capacity() < kBufferSize) gathered.reserve(kBufferSize);
      std::size_t take = std::min(size, kBufferSize - gathered.size());
      gathered.append(bytes, take);
      bytes += take;
      size -= take;
      if (gathered.size() == kBufferSize) {
        appendPiece(connection, gathered.data(), gathered.size());
        gathered.clear();
      }
    }
  }

  // redis: APPENDs one piece to the upload's key; its reply must be the key's length with it, or
  // the upload fails (the key was not fresh, or changed under it).
  void appendPiece(Connection& connection, const char* bytes, std::size_t size) {
    RedisReply reply = RedisCommand(redis_.get(), {"APPEND", connection.Key, {bytes, size}});
    connection.Appended += size;
    if (reply->type != REDIS_REPLY_INTEGER ||
        static_cast<std::uint64_t>(reply->integer) != connection.Appended) {
      connection.WriteFailed = true;
    }
  }

  // redis: answers GET /download/NAME with the head of the key's bytes; flush() reads and sends
  // them a piece at a time. 404 when the key is missing (STRLEN answers 0).
  void startTake(Connection& connection) {
    std::string_view target = connection.Target;
    std::string_view name = target.starts_with(kDownloadPrefix)
                                ? target.substr(kDownloadPrefix.size())
                                : std::string_view();
    long long length = 0;
    if (!name.empty()) {
      connection.Key.assign(kKeyPrefix).append(name);
      RedisReply reply = RedisCommand(redis_.get(), {"STRLEN", connection.Key});
      if (reply->type == REDIS_REPLY_INTEGER) length = reply->integer;
    }
    if (length <= 0) {
      connection.Key.clear();
      queueReply(connection, "404 Not Found", {});
      return;
    }
    connection.FileLeft = static_cast<std::uint64_t>(length);
    connection.TakeOffset = 0;
    queueReply(connection, "200 OK", {}, connection.FileLeft);
  }

  // The next piece of the file (copy) or of the key (redis) to send; false when it cannot be had.
  bool readPiece(Connection& connection) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(connection.FileLeft, static_cast<std::uint64_t>(kBufferSize)));
    if (options_.ServeMode == Mode::kRedis) {
      std::string from = std::to_string(connection.TakeOffset);
      std::string to = std::to_string(connection.TakeOffset + want - 1);
      connection.Piece = RedisCommand(redis_.get(), {"GETRANGE", connection.Key, from, to});
      // A shorter piece means the key changed under the take.
      if (connection.Piece->type != REDIS_REPLY_STRING || connection.Piece->len != want) {
        return false;
      }
      connection.TakeOffset += want;
    } else {
      if (connection.CopyBuffer.empty()) connection.CopyBuffer.resize(kBufferSize);
      ssize_t got = ::read(connection.File.Get(), connection.CopyBuffer.data(), want);
      if (got <= 0) return false;
      want = static_cast<std::size_t>(got);
    }
    connection.CopyStart = 0;
    connection.CopyEnd = want;
    connection.FileLeft -= want;
    return true;
  }

  const char* pieceBytes(const Connection& connection) const {
    return connection.Piece ? connection.Piece->str : connection.CopyBuffer.data();
  }

  // redis: a take sent whole deletes its key (an upload's key is cleared once it is answered).
  void endTake(Connection& connection) {
    connection.Piece.reset();
    if (connection.Key.empty()) return;
    RedisCommand(redis_.get(), {"DEL", connection.Key});
    connection.Key.clear();
  }

  // Writes what is pending until the socket is full or nothing is left; false when the
  // connection is to be closed.
  bool flush(Connection& connection) {
    int socket = connection.Socket.Get();
    while (true) {
      const char* pending = nullptr;
      std::size_t pending_size = 0;
      bool from_file = false;
      if (connection.OutSent < connection.Out.size()) {
        pending = connection.Out.data() + connection.OutSent;
        pending_size = connection.Out.size() - connection.OutSent;
      } else if (connection.CopyStart < connection.CopyEnd) {
        pending = pieceBytes(connection) + connection.CopyStart;
        pending_size = connection.CopyEnd - connection.CopyStart;
        from_file = true;
      } else if (connection.FileLeft > 0) {
        if (!readPiece(connection)) return false;
        continue;
      } else {
        break;
      }
      ssize_t written = ::write(socket, pending, pending_size);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        watchWrites(connection, true);
        return true;
      }
      if (from_file) {
        connection.CopyStart += static_cast<std::size_t>(written);
      } else {
        connection.OutSent += static_cast<std::size_t>(written);
      }
    }
    connection.Out.clear();
    connection.OutSent = 0;
    if (options_.ServeMode == Mode::kCopy) connection.File.Reset();
    if (options_.ServeMode == Mode::kRedis) endTake(connection);
    watchWrites(connection, false);
    return !connection.CloseAfterReply;
  }

  void watchWrites(Connection& connection, bool watch) {
    if (connection.WatchingWrites == watch) return;
    epoll_event event{};
    event.events = EPOLLIN | (watch ? EPOLLOUT : 0u);
    event.data.fd = connection.Socket.Get();
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, connection.Socket.Get(), &event) != 0) {
      Fail("epoll_ctl");
    }
    connection.WatchingWrites = watch;
  }

  // A name of 36 characters, unique across the workers of this process.
  std::string nextName() {
    char name[40];
    std::snprintf(name, sizeof name, "%08x-0000-4000-8000-%012llx", index_,
                  static_cast<unsigned long long>(counter_++));
    return name;
  }

  // items: the worker's private name for a file being stored or taken.
  std::string privateName(std::string_view purpose) const {
    return std::string(".floor-").append(purpose).append("-").append(std::to_string(index_));
  }

  const Options& options_;
  Descriptor listener_;
  RedisContext redis_;
  Descriptor epoll_;
  unsigned index_;
  std::uint64_t counter_ = 0;
  std::string reply_body_;
  std::vector<char> item_buffer_;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

Descriptor listenLoopback(unsigned short port) {
  Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) Fail("socket");
  int on = 1;
  (void)::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    Fail("SO_REUSEPORT");
  }
  sockaddr_in address = LoopbackAddress(port);
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("bind");
  }
  if (::listen(listener.Get(), SOMAXCONN) != 0) Fail("listen");
  return listener;
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: floor_server respond|sink DIR|copy DIR|items DIR|redis HOST:PORT [--port N]"
      " [--threads N] [--reply-bytes N] [--lifetime SECONDS]\n",
      stderr);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  if (argc < 2) usage();
  std::string_view mode = argv[1];
  int next = 2;
  if (mode == "respond") {
    options.ServeMode = Mode::kRespond;
  } else if ((mode == "sink" || mode == "copy" || mode == "items") && argc > 2) {
    options.ServeMode = mode == "sink"   ? Mode::kSink
                        : mode == "copy" ? Mode::kCopy
                                         : Mode::kItems;
    options.Directory = argv[2];
    next = 3;
  } else if (mode == "redis" && argc > 2) {
    // Loopback only: 127.0.0.1:PORT or [::1]:PORT.
    options.ServeMode = Mode::kRedis;
    std::string_view address = argv[2];
    std::size_t colon = address.rfind(':');
    std::string_view host = address.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (host == "[::1]") host = "::1";
    if (colon == std::string_view::npos || (host != "127.0.0.1" && host != "::1")) usage();
    std::uint64_t port = ParseNumber(address.substr(colon + 1), 10).value_or(0);
    if (port == 0 || port > 65535) usage();
    options.RedisHost.assign(host);
    options.RedisPort = static_cast<int>(port);
    next = 3;
  } else {
    usage();
  }
  for (; next + 1 < argc; next += 2) {
    std::string_view name = argv[next];
    std::optional<std::uint64_t> value = ParseNumber(argv[next + 1], 10);
    if (!value) usage();
    if (name == "--port" && *value <= 65535) {
      options.Port = static_cast<unsigned short>(*value);
    } else if (name == "--threads" && *value > 0 && *value <= 64) {
      options.Threads = static_cast<unsigned>(*value);
    } else if (name == "--reply-bytes" && *value <= 1024 * 1024) {
      options.ReplyBytes = static_cast<std::size_t>(*value);
    } else if (name == "--lifetime" && *value > 0 && *value <= 24 * 3600) {
      options.Lifetime = static_cast<unsigned>(*value);
    } else {
      usage();
    }
  }
  if (next != argc) usage();
  return options;
}

}  // namespace
}  // namespace glimra::bench

int main(int argc, char** argv) {
  using namespace glimra::bench;
  const Options options = parseOptions(argc, argv);
  unsigned threads =
      options.Threads != 0 ? options.Threads : std::max(1u, std::thread::hardware_concurrency());

  std::vector<Descriptor> listeners;
  unsigned short port = options.Port;
  for (unsigned i = 0; i < threads; ++i) {
    listeners.push_back(listenLoopback(port));
    port = BoundPort(listeners.back().Get());
  }

  // redis: each worker's own connection, made before the server says it listens.
  std::vector<RedisContext> redis(threads);
  if (options.ServeMode == Mode::kRedis) {
    for (RedisContext& context : redis) {
      context = ConnectRedis(options.RedisHost, options.RedisPort);
    }
  }

  ::signal(SIGPIPE, SIG_IGN);
  ::alarm(options.Lifetime);
  std::printf("floor_server listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back(
        [&options, listener = std::move(listeners[i]), i, context = std::move(redis[i])]() mutable {
          Worker(options, std::move(listener), i, std::move(context)).Run();
        });
  }
  for (std::thread& worker : workers) worker.join();
  return 0;
}
