// The event loops, the listener and the session of the HTTP service: reading requests, receiving
// uploads, sending takes. A connection's state and deadlines live in connection.hpp, what happens
// at the connection limit in connection_limit.hpp; everything a reply says is decided in
// router.cpp.
#include "server/http_server.hpp"

#include <netdb.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
// g++ 12 at -O2 under the sanitizers takes the storage of an empty boost::optional in the parser's
// content_length() for uninitialized once put() is inlined into the session.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/drop_protocol.hpp"
#include "common/log.hpp"
#include "server/address_share.hpp"
#include "server/await_store.hpp"
#include "server/connection.hpp"
#include "server/connection_limit.hpp"
#include "server/cpu_count.hpp"
#include "server/reply_head.hpp"
#include "server/router.hpp"
#include "store/item_id.hpp"

// g++ 12 takes the frames of Asio's coroutines, which come with their own operator new and
// delete, for a mismatched pair wherever it inlines a frame's allocation into a coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace glimra::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = std::size_t{64} * 1024;
// The piece in which bodies move between the socket and the store.
constexpr std::size_t kPieceSize = std::size_t{64} * 1024;
// The most a connection's buffer holds: a whole header, or a chunk's size line or the trailer
// section (each limited like a header), and one read beside it.
constexpr std::size_t kBufferLimit = kHeaderLimit + kPieceSize;
// A chunked upload sets aside this much of the upload budget beyond what has arrived.
constexpr std::uint64_t kBudgetStep = std::uint64_t{1} << 20;
// Items up to this size are read into the reply and sent with its head in one write; larger ones
// follow the head by sendfile(2).
constexpr std::int64_t kSmallItem = std::int64_t{16} * 1024;
// Piece buffers a thread keeps for later transfers; more are freed when their transfer ends.
constexpr std::size_t kPiecesKept = 16;
// How long a refused upload's connection keeps draining what the client still sends, so that the
// client reads the refusal instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{500};

using Parser = http::request_parser<http::empty_body>;

// A piece buffer lent by the pool of the thread: the sessions of one event loop share a few, so
// memory follows the transfers in flight, and a busy loop allocates none.
class PieceLease {
 public:
  PieceLease() {
    auto& pool = freePieces();
    if (pool.empty()) {
      piece_ = std::make_unique_for_overwrite<char[]>(kPieceSize);
    } else {
      piece_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  PieceLease(const PieceLease&) = delete;
  PieceLease& operator=(const PieceLease&) = delete;
  ~PieceLease() {
    auto& pool = freePieces();
    if (pool.size() < kPiecesKept) pool.push_back(std::move(piece_));
  }

  char* data() const { return piece_.get(); }

 private:
  static std::vector<std::unique_ptr<char[]>>& freePieces() {
    thread_local std::vector<std::unique_ptr<char[]>> pool;
    return pool;
  }

  std::unique_ptr<char[]> piece_;
};

// How much the daemon takes on at once.
struct Capacity {
  std::size_t MaxConnections = 0;
  // Past this many open connections, headers have the shorter deadline.
  std::size_t HighWater = 0;
  // Bytes that uploads in progress may have declared together; 0 means no budget.
  std::uint64_t UploadBudget = 0;
  std::atomic<std::uint64_t> Reserved{0};
};

// A share of the upload budget, held while one upload is received.
class BudgetShare {
 public:
  // Takes `bytes` of the budget if they fit (a single upload larger than the whole budget fits
  // when nothing else is in progress); `taken()` says whether it did.
  BudgetShare(Capacity& capacity, std::uint64_t bytes) : capacity_(capacity) {
    taken_ = growTo(bytes);
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() {
    if (capacity_.UploadBudget != 0) {
      capacity_.Reserved.fetch_sub(bytes_, std::memory_order_relaxed);
    }
  }
  bool taken() const { return taken_; }

  // Widens the share to `bytes` if that fits, as the constructor would; false, with the share as
  // it was, when it does not.
  bool growTo(std::uint64_t bytes) {
    if (capacity_.UploadBudget == 0 || bytes <= bytes_) return true;
    std::uint64_t more = bytes - bytes_;
    std::uint64_t before = capacity_.Reserved.fetch_add(more, std::memory_order_relaxed);
    if (before != bytes_ && before + more > capacity_.UploadBudget) {
      capacity_.Reserved.fetch_sub(more, std::memory_order_relaxed);
      return false;
    }
    bytes_ = bytes;
    return true;
  }

 private:
  Capacity& capacity_;
  std::uint64_t bytes_ = 0;
  bool taken_ = false;
};

// A TCP socket as a connection's stream: non-blocking, its waits going through the event loop.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(tcp::socket socket) : socket_(std::move(socket)) {
    beast::error_code ignored;
    socket_.native_non_blocking(true, ignored);
  }

  ssize_t Receive(std::span<char> into) override {
    return ::recv(socket_.native_handle(), into.data(), into.size(), 0);
  }

  ssize_t Send(std::string_view bytes, bool more) override {
    return ::send(socket_.native_handle(), bytes.data(), bytes.size(),
                  MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  }

  ssize_t SendFile(int file, off_t& offset, std::size_t count) override {
    return ::sendfile(socket_.native_handle(), file, &offset, count);
  }

  void Wait(Direction direction, std::function<void(bool)> ready) override {
    socket_.async_wait(
        direction == Direction::kRead ? tcp::socket::wait_read : tcp::socket::wait_write,
        [ready = std::move(ready)](const beast::error_code& error) { ready(!error); });
  }

  void Cancel() override {
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  void ShutdownSend() override {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  tcp::socket socket_;
};

// Waits until the connection's stream is ready for `direction`; false when the connection failed
// or its deadline passed meanwhile. A wait in the middle of a transfer may last the stall limit.
asio::awaitable<bool> waitFor(Connection& connection, Stream::Direction direction) {
  if (connection.Evicted) co_return false;
  if (transferring(connection)) {
    connection.Deadline =
        std::min(after(SteadyClock::now(), connection.Stall), rateDeadline(connection));
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&connection, direction](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        connection.Link.Wait(direction, [waiting](bool ready) { std::move (*waiting)(ready); });
      },
      asio::use_awaitable);
}

// Sends all of `bytes`; `more` says that more follows at once. False when the connection failed.
asio::awaitable<bool> sendAll(Connection& connection, std::string_view bytes, bool more = false) {
  while (!bytes.empty()) {
    ssize_t sent = connection.Link.Send(bytes, more);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      connection.TransferBytes += sent;
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await waitFor(connection, Stream::Direction::kWrite)) co_return false;
    } else {
      co_return false;
    }
  }
  co_return true;
}

// Sends `size` bytes of the file `file` from its start; false when the connection failed or the
// file ended early.
asio::awaitable<bool> sendFile(Connection& connection, int file, std::int64_t size) {
  off_t offset = 0;
  while (offset < size) {
    ssize_t sent = connection.Link.SendFile(file, offset, static_cast<std::size_t>(size - offset));
    if (sent > 0) {
      connection.TransferBytes += sent;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await waitFor(connection, Stream::Direction::kWrite)) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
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

bool expectsContinue(const Parser& parser) {
  auto expect = parser.get().find(http::field::expect);
  if (expect == parser.get().end()) return false;
  std::string_view value = expect->value();
  return value.size() == 12 && ::strncasecmp(value.data(), "100-continue", 12) == 0;
}

// Only "chunked" is a transfer coding we read, never together with a declared length and never
// from HTTP/1.0, which has no transfer codings: a request with any of these problems cannot be
// framed safely, so nothing after it may be read.
bool framingIsAmbiguous(const Parser& parser) {
  const auto& header = parser.get();
  auto coding = header.find(http::field::transfer_encoding);
  if (coding == header.end()) return false;
  if (header.version() < 11) return true;
  if (header.find(http::field::content_length) != header.end()) return true;
  std::string_view value = coding->value();
  return !(value.size() == 7 && ::strncasecmp(value.data(), "chunked", 7) == 0);
}

// Whether a header block holds a line folded onto the one before it (a line that begins with a
// space or a tab), which the parser would join but other servers read another way.
bool hasFoldedLine(std::string_view header) {
  for (std::size_t at = header.find('\n'); at != std::string_view::npos && at + 1 < header.size();
       at = header.find('\n', at + 1)) {
    if (header[at + 1] == ' ' || header[at + 1] == '\t') return true;
  }
  return false;
}

// Whether `text` holds a line feed without a carriage return before it.
bool hasBareLineFeed(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

// Reads what the stream has into `into`, waiting for it when there is nothing yet. Returns the
// count, or 0 with `error` set at the end of the stream or on a failure. Reading by hand rather
// than through an asynchronous read keeps a request that is already there from costing a round
// through the event loop.
asio::awaitable<std::size_t> readSome(Connection& connection, std::span<char> into,
                                      beast::error_code& error) {
  while (true) {
    ssize_t count = connection.Link.Receive(into);
    if (count > 0) {
      connection.TransferBytes += count;
      co_return static_cast<std::size_t>(count);
    }
    if (count == 0) {
      error = asio::error::eof;
      co_return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = beast::error_code(errno, boost::system::system_category());
      co_return 0;
    }
    if (!co_await waitFor(connection, Stream::Direction::kRead)) {
      error = asio::error::operation_aborted;
      co_return 0;
    }
  }
}

// Reads what the socket has into the connection's buffer. A buffer with room for a whole piece
// (made for a large body) is read into directly; otherwise the bytes land in a scratch buffer of
// the thread and only as many as came are added, so that one read takes in a whole small request
// and a connection's buffer is only as large as the requests it receives. A buffer that holds
// kBufferLimit bytes already takes no more: `error` is http::error::buffer_overflow.
asio::awaitable<std::size_t> readIntoBuffer(Connection& connection, beast::error_code& error) {
  beast::flat_buffer& buffer = connection.Buffer;
  if (buffer.size() >= kBufferLimit) {
    error = http::error::buffer_overflow;
    co_return 0;
  }
  const std::size_t room = kBufferLimit - buffer.size();
  if (buffer.capacity() - buffer.size() >= kPieceSize / 2) {
    auto space = buffer.prepare(std::min(buffer.capacity() - buffer.size(), room));
    std::size_t count =
        co_await readSome(connection, {static_cast<char*>(space.data()), space.size()}, error);
    buffer.commit(count);
    co_return count;
  }
  // The scratch buffer is shared by the sessions of this thread: the bytes are moved out of it
  // before this session can be suspended again.
  thread_local const std::unique_ptr<char[]> scratch =
      std::make_unique_for_overwrite<char[]>(kPieceSize);
  std::size_t count =
      co_await readSome(connection, {scratch.get(), std::min(kPieceSize, room)}, error);
  if (count > 0) {
    auto space = buffer.prepare(count);
    std::memcpy(space.data(), scratch.get(), count);
    buffer.commit(count);
  }
  co_return count;
}

// Reads a request's header into `parser`. At the end of the stream before the first byte of a
// request, `error` is http::error::end_of_stream; a stream that ends inside a header is a
// partial message.
asio::awaitable<void> readHeader(Connection& connection, Parser& parser,
                                 SteadyClock::duration limit, beast::error_code& error) {
  while (true) {
    if (connection.Idle && connection.Buffer.size() > 0) {
      // The first bytes of a request: its whole header must follow within the limit.
      SteadyClock::time_point now = SteadyClock::now();
      connection.Idle = false;
      connection.Deadline = after(now, limit);
      if (connection.Served) connection.Since = now;
    }
    if (connection.Buffer.size() > 0) {
      std::size_t used = parser.put(connection.Buffer.data(), error);
      std::string_view header(static_cast<const char*>(connection.Buffer.data().data()), used);
      bool folded = parser.is_header_done() && hasFoldedLine(header);
      connection.Buffer.consume(used);
      if (folded) {
        error = http::error::bad_field;
        co_return;
      }
      if (parser.is_header_done()) co_return;
      if (error && error != http::error::need_more) co_return;
      error = {};
    }
    co_await readIntoBuffer(connection, error);
    if (error == asio::error::eof) {
      if (!parser.got_some() && connection.Buffer.size() == 0) {
        error = http::error::end_of_stream;
      } else {
        error = {};
        parser.put_eof(error);
        if (!error) error = http::error::partial_message;
      }
    }
    if (error) co_return;
  }
}

// Appends the bytes of `response` to `out`: its head and, unless the request was HEAD, its body
// (a HEAD reply declares the length of the body it does not carry).
void appendReply(std::string& out, const Response& response, unsigned version, bool keep_alive,
                 bool head_only) {
  AppendReplyHead(out, {.Status = response.Status,
                        .Version = version,
                        .ContentLength = static_cast<std::int64_t>(response.Body.size()),
                        .Location = response.Location,
                        .Allow = response.Allow,
                        .RetryAfter = response.RetryAfter,
                        .KeepAlive = keep_alive,
                        .ContentType = response.ContentType,
                        .CacheControl = response.CacheControl,
                        .ExtraHeaders = response.ExtraHeaders});
  if (!head_only) out.append(response.Body);
}

asio::awaitable<bool> sendResponse(Connection& connection, const Response& response,
                                   unsigned version, bool keep_alive, bool head_only) {
  connection.Out.clear();
  appendReply(connection.Out, response, version, keep_alive, head_only);
  co_return co_await sendAll(connection, connection.Out);
}

// Half-closes the connection and reads what the client still sends for a short while (until the
// loop's reaper finds the deadline passed), so that a client that is still sending a refused body
// reads the refusal instead of a reset.
asio::awaitable<void> drainBeforeClosing(Connection& connection) {
  connection.Link.ShutdownSend();
  endTransfer(connection);
  connection.Deadline = SteadyClock::now() + kLingerTime;
  PieceLease drain;
  beast::error_code error;
  while (!error) co_await readSome(connection, {drain.data(), kPieceSize}, error);
}

// Counts a refusal. A 503 says nothing in the log by itself, so each cause of one is logged too,
// with `why`, at most once a second: a client can provoke them at will.
void countRefusal(Metrics& metrics, Metrics::Refusal cause, std::string_view why = {}) {
  metrics.CountRefusal(cause);
  static ThrottledLog budget, room, connections, sources;
  switch (cause) {
    case Metrics::Refusal::kUploadBudget:
      return budget.Line("Busy: an upload was refused, the upload budget is spent");
    case Metrics::Refusal::kNoRoom:
      return room.Line("Busy: an upload was refused: " + std::string(why));
    case Metrics::Refusal::kConnectionLimit:
      return connections.Line("Busy: a connection was refused, " + std::string(why));
    case Metrics::Refusal::kAddressLimit:
      return sources.Line("Busy: " + std::string(why));
    case Metrics::Refusal::kTooLarge:
    case Metrics::Refusal::kMalformed:
      return;  // The client's fault, not the daemon's trouble: counted only.
  }
}

// The value of the header `name` of `request`, or nothing when it has none.
std::optional<std::string_view> headerValue(const Parser::value_type& request,
                                            std::string_view name) {
  auto field = request.find(beast::string_view(name.data(), name.size()));
  if (field == request.end()) return std::nullopt;
  return std::string_view(field->value().data(), field->value().size());
}

// How the metrics count a take or a delete: `success` when it succeeded, otherwise by the kind of
// its error.
Metrics::Take takeOutcome(const std::optional<Error>& error, Metrics::Take success) {
  if (!error) return success;
  switch (error->Kind) {
    case ErrorKind::kNotFound:
      return Metrics::Take::kNotFound;
    case ErrorKind::kForbidden:
      return Metrics::Take::kForbidden;
    default:
      return Metrics::Take::kFailed;
  }
}

// What became of an upload request, and how the metrics count it.
struct UploadOutcome {
  Response Reply;
  Metrics::Upload Counted = Metrics::Upload::kFailed;
  bool Linger = false;        // Drain what the client still sends before closing.
  std::int64_t Received = 0;  // Body bytes read.
  std::optional<Metrics::Refusal> Refused = {};  // Why it was turned away, if it was.
  std::string Why = {};                          // A busy refusal's reason, for the log.
};

// The outcome of an upload whose body could not be read to its end.
UploadOutcome unreadBody(const beast::error_code& error, std::int64_t received,
                         std::uint64_t cap) {
  if (error == http::error::body_limit) {
    return {uploadRefused(cap), Metrics::Upload::kRefused, true, received,
            Metrics::Refusal::kTooLarge};
  }
  if (error == asio::error::operation_aborted) {
    // The reaper cut it: the body stalled, fell below the minimum rate, or the server is
    // stopping. Nobody waits for a reply.
    return {uploadAbandoned(received, "it stalled, was too slow, or the daemon stopped"),
            Metrics::Upload::kAbandoned, false, received};
  }
  if (error == asio::error::eof || error.category() == boost::system::system_category()) {
    return {uploadAbandoned(received, "the client hung up"), Metrics::Upload::kAbandoned, false,
            received};
  }
  // Framing the parser refused, a chunk-size line or a trailer section over the limit.
  return {badFraming(), Metrics::Upload::kRefused, true, received, Metrics::Refusal::kMalformed};
}

// Reads an upload body under `cap` into a new item of the store, piece by piece, and commits it
// with what `terms` ask, under the daemon's `retention`.
asio::awaitable<UploadOutcome> receiveUpload(Connection& connection, Parser& parser,
                                             std::uint64_t cap, const UploadTerms& terms,
                                             std::chrono::nanoseconds retention,
                                             Capacity& capacity, store::Store& store,
                                             bool& body_complete) {
  body_complete = false;
  auto declared = parser.content_length();
  if (declared && *declared > cap) {
    // Refused on its declared length, without reading the body.
    co_return UploadOutcome{uploadRefused(cap), Metrics::Upload::kRefused, true, 0,
                            Metrics::Refusal::kTooLarge};
  }
  // A declared length is set aside at once; a chunked body's share grows as it arrives, a step
  // ahead of it, so that a body that trickles holds only what it has sent.
  BudgetShare share(capacity, declared ? *declared : std::min(cap, kBudgetStep));
  if (!share.taken()) {
    co_return UploadOutcome{busy(), Metrics::Upload::kBusy, false, 0,
                            Metrics::Refusal::kUploadBudget};
  }
  Result<std::unique_ptr<store::Upload>> upload =
      co_await awaitStore<std::unique_ptr<store::Upload>>(
          [&store](auto done) { store.BeginUpload(std::move(done)); });
  if (!upload.ok() && upload.error().Kind == ErrorKind::kInternal) {
    co_return UploadOutcome{uploadFailed(upload.error()), Metrics::Upload::kAbandoned};
  }
  if (!upload.ok() && upload.error().Kind == ErrorKind::kUnavailable) {
    co_return UploadOutcome{busy(), Metrics::Upload::kBusy, false, 0, Metrics::Refusal::kNoRoom,
                            upload.error().Message};
  }
  // A store that cannot keep the body still reads it to the end, so that the reply is the same
  // as for any other storage failure and the connection can carry on.
  std::optional<Error> storage_error;
  if (!upload.ok()) storage_error = upload.error();

  parser.body_limit(cap);
  // HTTP/1.0 has no 100 Continue: a client of that version sends its body anyway.
  if (expectsContinue(parser) && parser.get().version() >= 11) {
    if (!co_await sendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n")) {
      co_return UploadOutcome{uploadAbandoned(0, "the client hung up"),
                              Metrics::Upload::kAbandoned};
    }
  }

  std::int64_t received = 0;
  bool out_of_budget = false;
  beast::error_code error;
  // Hands a piece of the body to the store, unless the store has failed already.
  auto store_piece = [&](std::span<const char> piece) -> asio::awaitable<void> {
    received += static_cast<std::int64_t>(piece.size());
    if (piece.empty() || storage_error) co_return;
    Result<void> appended = co_await awaitStore<void>(
        [&](auto done) { upload.value()->Append(piece, std::move(done)); });
    if (!appended.ok()) {
      storage_error = appended.error();
      upload.value()->Abandon();
    }
  };
  if (parser.chunked()) {
    // The chunk parser hands over where each piece of a chunk lies in the buffer; the pieces go
    // to the store from there, before the buffer lets go of them.
    std::vector<std::span<const char>> pieces;
    auto on_chunk_body = [&pieces](std::uint64_t, std::string_view piece, beast::error_code&) {
      pieces.emplace_back(piece.data(), piece.size());
      return piece.size();
    };
    parser.on_chunk_body(on_chunk_body);
    parser.eager(true);
    connection.Buffer.reserve(kPieceSize);
    while (!parser.is_done()) {
      if (connection.Buffer.size() > 0) {
        pieces.clear();
        std::size_t used = parser.put(connection.Buffer.data(), error);
        for (std::span<const char> piece : pieces) co_await store_piece(piece);
        connection.Buffer.consume(used);
        if (!share.growTo(std::min<std::uint64_t>(
                cap, static_cast<std::uint64_t>(received) + kBudgetStep))) {
          out_of_budget = true;
          break;
        }
        if (error == http::error::need_more) {
          // What is left unparsed is a chunk-size line or the trailer section, each held to
          // the limit of a header. The parser looks only for CRLF and would wait past a line
          // ended by a bare LF for good.
          std::string_view unparsed(static_cast<const char*>(connection.Buffer.data().data()),
                                    connection.Buffer.size());
          if (unparsed.size() > kHeaderLimit) {
            error = http::error::buffer_overflow;
            break;
          }
          if (hasBareLineFeed(unparsed)) {
            error = http::error::bad_line_ending;
            break;
          }
          error = {};
        } else if (error) {
          break;
        } else if (used > 0) {
          continue;
        }
      }
      co_await readIntoBuffer(connection, error);
      if (error) break;
    }
  } else if (declared && *declared > 0) {
    // A declared length: what came with the header first, then straight from the socket into a
    // piece buffer, without the parser.
    std::uint64_t left = *declared;
    std::size_t buffered =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, connection.Buffer.size()));
    co_await store_piece({static_cast<const char*>(connection.Buffer.data().data()), buffered});
    connection.Buffer.consume(buffered);
    left -= buffered;
    if (left > 0) {
      PieceLease piece;
      while (left > 0 && !error) {
        std::size_t count = co_await readSome(
            connection,
            {piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceSize))},
            error);
        co_await store_piece({piece.data(), count});
        left -= count;
      }
    }
  }
  body_complete = !error && !out_of_budget;
  if (!body_complete) {
    if (upload.ok()) upload.value()->Abandon();
    if (out_of_budget) {
      co_return UploadOutcome{busy(), Metrics::Upload::kBusy, true, received,
                              Metrics::Refusal::kUploadBudget};
    }
    co_return unreadBody(error, received, cap);
  }
  if (storage_error) {
    co_return UploadOutcome{uploadFailed(*storage_error), Metrics::Upload::kFailed, false,
                            received};
  }
  // The item's life counts from now, when it becomes visible, not from the request's start.
  Expiry expiry = ExpiryOf(terms, retention, std::chrono::system_clock::now());
  Result<std::string> id = co_await awaitStore<std::string>(
      [&](auto done) { upload.value()->Commit(expiry.Terms, std::move(done)); });
  if (!id.ok()) {
    co_return UploadOutcome{uploadFailed(id.error()),
                            id.error().Kind == ErrorKind::kInternal ? Metrics::Upload::kAbandoned
                                                                    : Metrics::Upload::kFailed,
                            false, received};
  }
  co_return UploadOutcome{uploadStored(std::move(id).value(), received, expiry.Latest),
                          Metrics::Upload::kStored,
                          false, received};
}

// Sends `size` bytes of `item` piece by piece, as the store reads them; false when the store or
// the connection failed, or the item ended early.
asio::awaitable<bool> sendPieces(Connection& connection, store::TakenItem& item,
                                 std::int64_t size) {
  PieceLease piece;
  std::int64_t left = size;
  while (left > 0) {
    Result<std::size_t> count = co_await awaitStore<std::size_t>([&](auto done) {
      item.Read({piece.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, kPieceSize))},
                std::move(done));
    });
    if (!count.ok() || count.value() == 0) co_return false;
    if (!co_await sendAll(connection, {piece.data(), count.value()})) co_return false;
    left -= static_cast<std::int64_t>(count.value());
  }
  co_return true;
}

// Sends a taken item as a 200 reply: a small one read into the reply, a large one by sendfile(2)
// from the store's descriptor, or piece by piece when the store has none. Returns the reply to
// send instead when the item could not be read before anything was sent, and sets `sent` to
// whether the whole reply went out.
asio::awaitable<std::optional<Response>> sendItem(Connection& connection, store::TakenItem& item,
                                                  std::string_view id, unsigned version,
                                                  bool keep_alive, bool& sent) {
  sent = false;
  std::int64_t size = item.Size();
  std::string& out = connection.Out;
  out.clear();
  AppendReplyHead(out, {.Status = 200,
                        .Version = version,
                        .ContentLength = size,
                        .Location = {},
                        .Allow = {},
                        .RetryAfter = {},
                        .KeepAlive = keep_alive,
                        .ContentType = {},
                        .CacheControl = kTakeCaching});
  std::size_t head_size = out.size();
  if (size <= kSmallItem) {
    out.resize(head_size + static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < static_cast<std::size_t>(size)) {
      Result<std::size_t> count = co_await awaitStore<std::size_t>([&](auto done) {
        item.Read({out.data() + head_size + filled, static_cast<std::size_t>(size) - filled},
                  std::move(done));
      });
      if (!count.ok()) co_return takeFailed(id, count.error());
      if (count.value() == 0) co_return takeFailed(id, Error::Io("the item ended early"));
      filled += count.value();
    }
    sent = co_await sendAll(connection, out);
  } else if (co_await sendAll(connection, out, /*more=*/true)) {
    sent = item.Descriptor() >= 0 ? co_await sendFile(connection, item.Descriptor(), size)
                                  : co_await sendPieces(connection, item, size);
  }
  logTaken(id, sent ? TakeReply::kSent : TakeReply::kCutShort);
  co_return std::nullopt;
}

void logFailure(std::string_view what, const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& exception) {
    LogLine(std::string(what) + exception.what());
  } catch (...) {
    LogLine(std::string(what) + "unknown exception");
  }
}

// The hold on a share that a request forwarded by a trusted peer takes for the address it names:
// empty (a hold that counts nothing) when the connection is not trusted, no header is set up or
// the request names no address; nothing when that address holds its whole share.
std::optional<AddressShare::Hold> forwardedHold(const Connection& connection, const Config& config,
                                                LoopState& loop,
                                                const Parser::value_type& request) {
  if (!connection.Trusted || loop.Share == nullptr || config.ForwardedAddressHeader.empty()) {
    return AddressShare::Hold();
  }
  std::optional<std::string_view> value = headerValue(request, config.ForwardedAddressHeader);
  std::optional<PeerAddress> client = value ? ForwardedPeerAddress(*value) : std::nullopt;
  if (!client) return AddressShare::Hold();
  return loop.Share->Take(*client);
}

// Serves the requests of one connection until it ends.
asio::awaitable<void> serveRequests(Connection& connection, const Config& config,
                                    const Deadlines& deadlines, Capacity& capacity, LoopState& loop,
                                    store::Store& store) {
  // The page is told the cap that 413 replies name, and the retention.
  const PageLimits limits = PageLimitsOf(config);
  const std::uint64_t cap = limits.MaxFileSize;

  while (true) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The cap applies to upload bodies only, and is set once the route is known: a declared
    // length over it must be answered 413, not refused as a malformed header.
    parser.body_limit(boost::none);
    beast::error_code error;
    if (loop.Stopping && connection.Buffer.size() == 0) break;
    co_await readHeader(connection, parser, deadlines.Header, error);
    if (error == http::error::end_of_stream || error == asio::error::connection_reset ||
        error == asio::error::operation_aborted) {
      break;
    }
    if (error) {
      countRefusal(*loop.Counters, Metrics::Refusal::kMalformed);
      co_await sendResponse(connection, malformed(error), 11, false, false);
      break;
    }
    // A connection closed to make room as its header came whole leaves unanswered.
    if (connection.Evicted) break;
    // From here on, only a transfer that stalls ends the connection.
    connection.Idle = false;
    connection.Busy = true;
    connection.Deadline = SteadyClock::time_point::max();
    startTransfer(connection, deadlines);
    const auto& request = parser.get();
    unsigned version = request.version();
    bool head_only = request.method() == http::verb::head;
    if (framingIsAmbiguous(parser)) {
      countRefusal(*loop.Counters, Metrics::Refusal::kMalformed);
      co_await sendResponse(connection, malformed(http::error::bad_transfer_encoding), version,
                            false, head_only);
      break;
    }

    Route route = matchRoute(request.target());
    Response response;
    bool linger = false;
    // Behind a trusted proxy, the request counts against the share of the client it forwards for
    // as long as it runs.
    std::optional<AddressShare::Hold> forwarded = forwardedHold(connection, config, loop, request);
    // Counted when this iteration ends, however it ends.
    RequestTimer timer(*loop.Counters);
    // A body left unread cannot be skipped safely, so such a connection ends after the reply.
    bool body_complete = parser.is_done();
    Result<UploadTerms> terms = UploadTerms{};
    if (IsUploadRequest(route, request.method_string())) {
      terms = ReadUploadTerms(headerValue(request, kVerifierHeader),
                              headerValue(request, kExpireAfterHeader));
    }
    if (!forwarded) {
      if (IsUploadRequest(route, request.method_string())) {
        timer.SetKind(Metrics::RequestKind::kUpload);
        loop.Counters->CountUpload(Metrics::Upload::kBusy, 0);
      }
      countRefusal(*loop.Counters, Metrics::Refusal::kAddressLimit,
                   "a request was refused, the address it was forwarded for holds its share of " +
                       std::to_string(loop.Share->PerSource()) + " connections");
      response = busy();
    } else if (!terms.ok()) {
      // Refused before its body is read, which leaves the connection unusable.
      timer.SetKind(Metrics::RequestKind::kUpload);
      loop.Counters->CountUpload(Metrics::Upload::kRefused, 0);
      countRefusal(*loop.Counters, Metrics::Refusal::kMalformed);
      response = termsRefused(terms.error());
    } else if (IsUploadRequest(route, request.method_string())) {
      timer.SetKind(Metrics::RequestKind::kUpload);
      GaugeHold in_flight(*loop.Counters, Metrics::Gauge::kUploadsInFlight);
      UploadOutcome outcome = co_await receiveUpload(connection, parser, cap, terms.value(),
                                                     config.Retention, capacity, store,
                                                     body_complete);
      loop.Counters->CountUpload(outcome.Counted, outcome.Received);
      if (outcome.Refused) countRefusal(*loop.Counters, *outcome.Refused, outcome.Why);
      response = std::move(outcome.Reply);
      linger = outcome.Linger;
    } else if (IsDeleteRequest(route, request.method_string())) {
      timer.SetKind(Metrics::RequestKind::kDownload);
      std::string proof = TakeProof(headerValue(request, kTokenHeader));
      Result<void> deleted = co_await awaitStore<void>(
          [&](auto done) { store.Delete(route.ItemId, proof, std::move(done)); });
      loop.Counters->CountTake(takeOutcome(deleted.ok() ? std::optional<Error>()
                                                        : std::optional<Error>(deleted.error()),
                                           Metrics::Take::kDeleted),
                               0);
      response = deleteReply(route.ItemId, deleted);
    } else if (IsTakeRequest(route, request.method_string())) {
      timer.SetKind(Metrics::RequestKind::kDownload);
      std::string proof = TakeProof(headerValue(request, kTokenHeader));
      Result<std::unique_ptr<store::TakenItem>> taken =
          co_await awaitStore<std::unique_ptr<store::TakenItem>>(
              [&](auto done) { store.Take(route.ItemId, proof, std::move(done)); });
      if (!taken.ok()) {
        response = takeFailed(route.ItemId, taken.error());
        loop.Counters->CountTake(takeOutcome(taken.error(), Metrics::Take::kTaken), 0);
      } else {
        bool keep_alive = request.keep_alive() && body_complete && !loop.Stopping;
        bool sent = false;
        std::optional<Response> refusal =
            co_await sendItem(connection, *taken.value(), route.ItemId, version, keep_alive, sent);
        loop.Counters->CountTake(sent ? Metrics::Take::kTaken : Metrics::Take::kFailed,
                                 sent ? taken.value()->Size() : 0);
        if (!refusal) {
          // A reply cut short leaves the client a short body: the connection must end.
          if (!sent || !keep_alive) break;
          waitForNextRequest(connection, deadlines);
          continue;
        }
        response = std::move(*refusal);
      }
    } else {
      response = respond(route, request.method_string(), config.Web ? WebPage::kOn : WebPage::kOff,
                         limits);
    }

    if (response.Abandon) break;
    bool keep_alive =
        request.keep_alive() && !response.CloseConnection && body_complete && !loop.Stopping;
    bool sent = co_await sendResponse(connection, response, version, keep_alive, head_only);
    if (linger) {
      co_await drainBeforeClosing(connection);
      co_return;
    }
    if (!sent || !keep_alive) break;
    // A large upload grew the buffer; an idle connection should not keep that.
    if (connection.Buffer.size() == 0 && connection.Buffer.capacity() > kPieceSize / 2) {
      connection.Buffer.shrink_to_fit();
    }
    waitForNextRequest(connection, deadlines);
  }
}

// One connection from start to end. A failure inside it, an exception included (bad_alloc too),
// is logged before the connection closes and ends this connection only.
asio::awaitable<void> session(Stream& stream, const Config& config, const Deadlines& deadlines,
                              Capacity& capacity, LoopState& loop, store::Store& store,
                              bool trusted = false) {
  Connection connection{stream, beast::flat_buffer(kBufferLimit), {}};
  connection.Trusted = trusted;
  Registration registration(loop, connection);
  connection.Since = SteadyClock::now();
  connection.Deadline = after(connection.Since, deadlines.Header);
  std::exception_ptr failure;
  try {
    co_await serveRequests(connection, config, deadlines, capacity, loop, store);
  } catch (...) {
    failure = std::current_exception();
  }
  logFailure("http: connection failed: ", failure);
  stream.ShutdownSend();
}

// A session over an accepted socket, which closes when the session ends, as its hold on its
// source's share of the connections is let go.
asio::awaitable<void> socketSession(tcp::socket socket, AddressShare::Hold hold, bool trusted,
                                    const Config& config, const Deadlines& deadlines,
                                    Capacity& capacity, LoopState& loop, store::Store& store) {
  AddressShare::Hold held = std::move(hold);
  SocketStream stream(std::move(socket));
  co_await session(stream, config, deadlines, capacity, loop, store, trusted);
}

// Tells a connection past the maximum to come back later, as far as its socket takes the reply
// at once, and closes it.
void refuseConnection(tcp::socket& socket) {
  std::string reply;
  appendReply(reply, busy(), 11, false, false);
  (void)::send(socket.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The address of a peer, in the form the shares count.
PeerAddress addressOf(const tcp::endpoint& peer) {
  if (peer.address().is_v4()) return PeerAddressOfV4(peer.address().to_v4().to_bytes());
  return peer.address().to_v6().to_bytes();
}

// Accepts connections on the first loop and hands each to the loops in turn, where its session
// runs from start to end: nothing on the request path is shared between loops.
asio::awaitable<void> listen(tcp::acceptor& acceptor,
                             const std::vector<std::unique_ptr<asio::io_context>>& contexts,
                             const std::vector<std::unique_ptr<LoopState>>& loops,
                             const Config& config, const Deadlines& deadlines, Capacity& capacity,
                             AddressShare& share, store::Store& store) {
  std::size_t next = 0;
  SteadyClock::time_point last_complaint{};
  EvictionLog evictions;
  while (acceptor.is_open()) {
    try {
      asio::any_io_executor target = contexts[next]->get_executor();
      LoopState& loop = *loops[next];
      next = (next + 1) % contexts.size();
      tcp::endpoint peer_endpoint;
      auto [error, socket] = co_await acceptor.async_accept(
          target, peer_endpoint, asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) break;
      if (error) {
        // Out of descriptors or a connection that died while queued: the connections there are
        // go on being served; this loop waits a moment, and says so at most once a second.
        SteadyClock::time_point now = SteadyClock::now();
        if (now - last_complaint >= std::chrono::seconds(1)) {
          LogLine("http: Accept error: " + error.message());
          last_complaint = now;
        }
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      PeerAddress peer = addressOf(peer_endpoint);
      std::optional<AddressShare::Hold> hold = share.Take(peer);
      if (!hold) {
        countRefusal(*loop.Counters, Metrics::Refusal::kAddressLimit,
                     "a connection was refused, its address holds its share of " +
                         std::to_string(share.PerSource()) + " connections");
        refuseConnection(socket);
        continue;
      }
      if (openConnections(loops) >= capacity.MaxConnections &&
          !co_await makeRoom(contexts, loops, capacity.MaxConnections, *loop.Counters, evictions)) {
        countRefusal(*loop.Counters, Metrics::Refusal::kConnectionLimit,
                     "all " + std::to_string(capacity.MaxConnections) +
                         " connections are in use");
        refuseConnection(socket);
        continue;
      }
      asio::co_spawn(target,
                     socketSession(std::move(socket), std::move(*hold), share.Trusts(peer),
                                   config, deadlines, capacity, loop, store),
                     [](const std::exception_ptr& failure) {
                       logFailure("http: connection failed: ", failure);
                     });
    } catch (const std::exception& exception) {
      LogLine(std::string("http: Accept error: ") + exception.what());
    }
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
  beast::error_code ignoredError;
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

// Raises the soft limit on descriptors to the hard one and allows half of them for connections:
// each connection may hold a file open besides its socket.
std::size_t connectionsTheDescriptorsAllow() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 512;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  return static_cast<std::size_t>(usable > 96 ? (usable - 64) / 2 : 16);
}

// Sizes `room` as the settings ask.
void sizeCapacity(Capacity& room, const Config& config) {
  room.MaxConnections = config.MaxConnections > 0 ? static_cast<std::size_t>(config.MaxConnections)
                                                  : connectionsTheDescriptorsAllow();
  room.HighWater = room.MaxConnections / 4 * 3 + room.MaxConnections % 4 * 3 / 4;
  room.UploadBudget = config.UploadBudget > 0 ? static_cast<std::uint64_t>(config.UploadBudget) : 0;
}

// As many loops as the settings ask for, or one for each CPU the process may use: more would only
// take turns on the same CPUs.
unsigned loopCount(const Config& config) {
  return config.Threads > 0 ? static_cast<unsigned>(config.Threads) : UsableCpuCount();
}

}  // namespace

struct HttpServer::Loops {
  Deadlines Limits;
  Capacity Room;
  std::unique_ptr<AddressShare> Share;
  // Declared before the contexts, so that sessions destroyed with a context still find theirs.
  std::vector<std::unique_ptr<LoopState>> States;
  std::vector<std::unique_ptr<asio::io_context>> Contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Guards;
  std::optional<tcp::acceptor> Acceptor;
  std::optional<asio::signal_set> Signals;
};

namespace {

// On SIGTERM or SIGINT: stops accepting, lets the requests in progress finish within the grace
// period, then stops every loop, logging one line.
asio::awaitable<void> stopGracefully(HttpServer::Loops& loops, int signal_number) {
  // No new connections, and on every loop no new requests; what is in progress may finish.
  beast::error_code ignored;
  loops.Acceptor->close(ignored);
  LogLine("Stopping on signal " + std::to_string(signal_number) +
          ": requests in progress may finish; a second signal stops at once.");
  for (std::size_t i = 0; i < loops.Contexts.size(); ++i) {
    asio::post(*loops.Contexts[i], [state = loops.States[i].get()] { state->Stopping = true; });
  }

  SteadyClock::time_point give_up = after(SteadyClock::now(), loops.Limits.StopGrace);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (openConnections(loops.States) > 0 && SteadyClock::now() < give_up) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // What has not finished is dropped with its loop: an upload in progress leaves nothing.
  LogLine("Stopped on signal " + std::to_string(signal_number) + ", " +
          std::to_string(openConnections(loops.States)) + " connections cut short.");
  for (auto& context : loops.Contexts) context->stop();
}

}  // namespace

HttpServer::HttpServer(const Config& config, store::Store& store, Metrics& metrics)
    : config_(config), store_(store), loops_(std::make_unique<Loops>()) {
  loops_->Limits = deadlinesFor(config);
  sizeCapacity(loops_->Room, config);
  loops_->Share = makeAddressShare(config, loops_->Room.MaxConnections);
  const unsigned count = loopCount(config);
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each loop, which lets Asio leave out its locking within the loop.
    loops_->States.push_back(std::make_unique<LoopState>());
    loops_->States.back()->Counters = &metrics;
    loops_->States.back()->Share = loops_->Share.get();
    loops_->Contexts.push_back(std::make_unique<asio::io_context>(1));
    loops_->Guards.push_back(asio::make_work_guard(*loops_->Contexts.back()));
  }
  loops_->Acceptor.emplace(*loops_->Contexts.front());
  loops_->Signals.emplace(*loops_->Contexts.front());
}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::Open() { return openAcceptor(*loops_->Acceptor, config_); }

unsigned short HttpServer::Port() const {
  beast::error_code error;
  return loops_->Acceptor->local_endpoint(error).port();
}

void HttpServer::Run() {
  // A peer that has gone away must not end the process when a reply is sent to it.
  (void)::signal(SIGPIPE, SIG_IGN);
  // The first thing each loop runs, on its own thread: the store learns the loop.
  for (auto& context : loops_->Contexts) {
    asio::post(*context, [this, &loop = *context] { store_.AttachEventLoop(loop); });
  }
  asio::io_context& first = *loops_->Contexts.front();
  asio::co_spawn(first,
                 listen(*loops_->Acceptor, loops_->Contexts, loops_->States, config_,
                        loops_->Limits, loops_->Room, *loops_->Share, store_),
                 [](const std::exception_ptr& failure) { logFailure("http: ", failure); });
  for (std::size_t i = 0; i < loops_->Contexts.size(); ++i) {
    asio::co_spawn(*loops_->Contexts[i],
                   reap(*loops_->States[i], loops_->States, loops_->Limits,
                        loops_->Room.HighWater),
                   asio::detached);
  }
  beast::error_code ignored;
  loops_->Signals->add(SIGTERM, ignored);
  loops_->Signals->add(SIGINT, ignored);
  loops_->Signals->async_wait([this](const beast::error_code& error, int signal_number) {
    if (error) return;
    asio::co_spawn(*loops_->Contexts.front(), stopGracefully(*loops_, signal_number),
                   asio::detached);
    // A second signal does not wait for the grace: the operator wants the daemon gone.
    loops_->Signals->async_wait([this](const beast::error_code& again, int second_signal) {
      if (again) return;
      LogLine("Stopped at once on a second signal " + std::to_string(second_signal) + ", " +
              std::to_string(openConnections(loops_->States)) + " connections cut short.");
      Stop();
    });
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_->Contexts.size(); ++i) {
    threads.emplace_back([context = loops_->Contexts[i].get()] { context->run(); });
  }
  loops_->Contexts.front()->run();
  for (std::thread& thread : threads) thread.join();
}

void HttpServer::Stop() {
  for (auto& context : loops_->Contexts) context->stop();
}

std::string ListenAddress(const Config& config) {
  if (config.BindAddress.find(':') != std::string::npos) {
    return "[" + config.BindAddress + "]:" + config.Port;
  }
  return config.BindAddress + ":" + config.Port;
}

void ServeStream(Stream& stream, const Config& config, store::Store& store) {
  asio::io_context context(1);
  Deadlines deadlines = deadlinesFor(config);
  Capacity room;
  sizeCapacity(room, config);
  Metrics metrics;
  std::vector<std::unique_ptr<LoopState>> loops;
  loops.push_back(std::make_unique<LoopState>());
  LoopState& loop = *loops.front();
  loop.Counters = &metrics;
  asio::co_spawn(context, reap(loop, loops, deadlines, room.HighWater), asio::detached);
  asio::co_spawn(context, session(stream, config, deadlines, room, loop, store),
                 [&context](const std::exception_ptr&) { context.stop(); });
  context.run();
}

Result<void> Serve(const Config& config, store::Store& store, Metrics& metrics) {
  HttpServer server(config, store, metrics);
  if (Result<void> opened = server.Open(); !opened.ok()) return opened;
  server.Run();
  return {};
}

}  // namespace glimra::server
