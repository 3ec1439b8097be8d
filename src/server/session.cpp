#include "server/session.hpp"

#include <optional>
#include <string>

#include "common/drop_protocol.hpp"
#include "common/log.hpp"
#include "server/address_share.hpp"
#include "server/connection.hpp"
#include "server/framing.hpp"
#include "server/outcome.hpp"
#include "server/piece_pool.hpp"
#include "server/reply_head.hpp"
#include "server/request_parser.hpp"
#include "server/take.hpp"
#include "server/upload.hpp"

// g++ 12 takes the frames of Asio's coroutines, which come with their own operator new and
// delete, for a mismatched pair wherever it inlines a frame's allocation into a coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace glimra::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

HeaderRead malformedAs(const beast::error_code& error) {
  return error == http::error::header_limit ? HeaderRead::kTooLarge : HeaderRead::kMalformed;
}


asio::awaitable<IoStatus> sendResponse(Connection& connection, const Response& response,
                                       unsigned version, bool keep_alive, bool head_only) {
  connection.Out.clear();
  appendReply(connection.Out, response, version, keep_alive, head_only);
  co_return co_await sendAll(connection, connection.Out);
}

// Half-closes the connection and reads what the client still sends for a short while (until the
// loop's reaper finds the deadline passed), so that a client that is still sending a refused body
// reads the refusal instead of a reset.
asio::awaitable<void> drainBeforeClosing(Connection& connection, const Deadlines& deadlines) {
  connection.Link.ShutdownSend();
  enterPhase(connection, Phase::kLinger, deadlines);
  PieceLease drain;
  while ((co_await readSome(connection, {drain.Data(), kPieceSize})).Status == IoStatus::kDone) {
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

// A request turned away because the client a trusted peer forwards it for holds its whole share.
Outcome refuseForwarded(const LoopState& loop, bool upload) {
  Outcome outcome;
  outcome.Reply = busy();
  if (upload) {
    outcome.Count.Kind = Metrics::RequestKind::kUpload;
    outcome.Count.Upload = Metrics::Upload::kBusy;
  }
  outcome.Count.Refused = Metrics::Refusal::kAddressLimit;
  outcome.Count.Why =
      "a request was refused, the address it was forwarded for holds its share of " +
      std::to_string(loop.Share->PerSource()) + " connections";
  return outcome;
}

// What the services of a session are, for the handlers it calls.
struct Services {
  const Config& Settings;
  const PageLimits& Page;
  Capacity& Room;
  LoopState& Loop;
  store::Store& Items;
};

// Hands a request whose header has come whole to its handler.
asio::awaitable<Outcome> handle(Connection& connection, Parser& parser, const Route& route,
                                bool forwarded_share, const Services& services) {
  const auto& request = parser.get();
  const std::string_view method = request.method_string();
  if (!forwarded_share) co_return refuseForwarded(services.Loop, IsUploadRequest(route, method));
  if (IsUploadRequest(route, method)) {
    co_return co_await handleUpload(connection, parser,
                                    {services.Page.MaxFileSize, services.Settings.Retention},
                                    services.Room, services.Items, *services.Loop.Counters);
  }
  const bool take = IsTakeRequest(route, method);
  if (take || IsDeleteRequest(route, method)) {
    const TakeClaim claim{.Id = route.ItemId,
                          .Token = headerValue(request, kTokenHeader),
                          .KeyToken = headerValue(request, kKeyTokenHeader)};
    if (!take) co_return co_await handleDelete(services.Items, *services.Loop.Guesses, claim);
    bool keep_alive = request.keep_alive() && parser.is_done() && !services.Loop.Stopping;
    co_return co_await handleTake(connection, services.Items, *services.Loop.Guesses, claim,
                                  request.version(), keep_alive);
  }
  Outcome outcome;
  outcome.Reply =
      respond(route, method, services.Settings.Web ? WebPage::kOn : WebPage::kOff, services.Page);
  co_return outcome;
}

// Serves the requests of one connection until it ends.
asio::awaitable<void> serveRequests(Connection& connection, const Config& config,
                                    const Deadlines& deadlines, Capacity& capacity, LoopState& loop,
                                    store::Store& store) {
  // The page is told the cap that 413 replies name, and the retention.
  const PageLimits limits = PageLimitsOf(config);
  const Services services{config, limits, capacity, loop, store};

  while (true) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The cap applies to upload bodies only, and is set once the route is known: a declared
    // length over it must be answered 413, not refused as a malformed header.
    parser.body_limit(boost::none);
    if (loop.Stopping && connection.Buffer.size() == 0) break;
    HeaderRead header = co_await ReadHeader(connection, parser, deadlines);
    if (header == HeaderRead::kNoRequest) break;
    if (header != HeaderRead::kWhole) {
      countRefusal(*loop.Counters, Metrics::Refusal::kMalformed);
      co_await sendResponse(
          connection,
          malformedReply(header == HeaderRead::kTooLarge ? Malformed::kHeaderTooLarge
                                                         : Malformed::kUnreadable),
          11, false, false);
      break;
    }
    // A connection closed to make room as its header came whole leaves unanswered.
    if (connection.Evicted) break;
    enterPhase(connection, Phase::kRequest, deadlines);
    const auto& request = parser.get();
    unsigned version = request.version();
    bool head_only = request.method() == http::verb::head;
    if (framingIsAmbiguous(version, headerValue(request, http::field::transfer_encoding),
                           request.find(http::field::content_length) != request.end())) {
      countRefusal(*loop.Counters, Metrics::Refusal::kMalformed);
      co_await sendResponse(connection, malformedReply(Malformed::kUnreadable), version, false,
                            head_only);
      break;
    }

    Route route = matchRoute(request.target());
    // Behind a trusted proxy, the request counts against the share of the client it forwards for
    // as long as it runs.
    std::optional<AddressShare::Hold> forwarded = forwardedHold(connection, config, loop, request);
    // Counted when this iteration ends, however it ends.
    RequestTimer timer(*loop.Counters);
    Outcome outcome = co_await handle(connection, parser, route, forwarded.has_value(), services);
    timer.SetKind(outcome.Count.Kind);
    countOutcome(*loop.Counters, outcome.Count);
    if (outcome.Replied) {
      if (!outcome.KeepOpen) break;
      enterPhase(connection, Phase::kIdle, deadlines);
      continue;
    }

    const Response& response = outcome.Reply;
    if (response.Abandon) break;
    bool body_complete = outcome.BodyComplete.value_or(parser.is_done());
    bool keep_alive =
        request.keep_alive() && !response.CloseConnection && body_complete && !loop.Stopping;
    IoStatus sent = co_await sendResponse(connection, response, version, keep_alive, head_only);
    if (outcome.Linger) {
      co_await drainBeforeClosing(connection, deadlines);
      co_return;
    }
    if (sent != IoStatus::kDone || !keep_alive) break;
    // A large upload grew the buffer; an idle connection should not keep that.
    if (connection.Buffer.size() == 0 && connection.Buffer.capacity() > kPieceSize / 2) {
      connection.Buffer.shrink_to_fit();
    }
    enterPhase(connection, Phase::kIdle, deadlines);
  }
}

}  // namespace

// Reads a request's header into `parser`. The first bytes of a request move the connection into
// the header phase, which holds the header to its deadline.
asio::awaitable<HeaderRead> ReadHeader(Connection& connection, Parser& parser,
                                       const Deadlines& deadlines) {
  while (true) {
    if (awaitingRequest(connection) && connection.Buffer.size() > 0) {
      enterPhase(connection, Phase::kHeader, deadlines);
    }
    if (connection.Buffer.size() > 0) {
      beast::error_code error;
      std::size_t used = parser.put(connection.Buffer.data(), error);
      std::string_view header(static_cast<const char*>(connection.Buffer.data().data()), used);
      bool folded = parser.is_header_done() && hasFoldedLine(header);
      connection.Buffer.consume(used);
      if (folded) co_return HeaderRead::kMalformed;
      if (parser.is_header_done()) co_return error ? malformedAs(error) : HeaderRead::kWhole;
      if (error && error != http::error::need_more) co_return malformedAs(error);
    }
    Received read = co_await readIntoBuffer(connection);
    switch (read.Status) {
      case IoStatus::kDone:
        continue;
      case IoStatus::kEnded: {
        if (!parser.got_some() && connection.Buffer.size() == 0) co_return HeaderRead::kNoRequest;
        // A stream that ends inside a header is a partial message.
        beast::error_code error;
        parser.put_eof(error);
        co_return error ? malformedAs(error) : HeaderRead::kMalformed;
      }
      case IoStatus::kReset:
      case IoStatus::kCut:
        co_return HeaderRead::kNoRequest;
      case IoStatus::kFailed:
      case IoStatus::kFull:
        co_return HeaderRead::kMalformed;
    }
  }
}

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

asio::awaitable<void> serveConnection(Stream& stream, const Config& config,
                                      const Deadlines& deadlines, Capacity& capacity,
                                      LoopState& loop, store::Store& store, bool trusted) {
  Connection connection{stream, beast::flat_buffer(kBufferLimit), {}};
  connection.Trusted = trusted;
  Registration registration(loop, connection);
  enterPhase(connection, Phase::kNew, deadlines);
  std::exception_ptr failure;
  try {
    co_await serveRequests(connection, config, deadlines, capacity, loop, store);
  } catch (...) {
    failure = std::current_exception();
  }
  logFailure("http: connection failed: ", failure);
  stream.ShutdownSend();
}

}  // namespace glimra::server
