/*
 * Answers one request per plain-HTTP connection with a redirect to https, then closes.
 * serveRedirect registers the connection and hands it to serveOne, which reads one header, has the
 * reply built, sends it and drains what still arrives. RedirectReply settles which host counts and
 * checks the target; HttpsAuthority checks that host and swaps its port. Host and target are views
 * into the parser's request until the reply copies them into its Location, so the parser must live
 * until then.
 */
#include "server/redirect.hpp"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "server/framing.hpp"
#include "server/outcome.hpp"
#include "server/piece_pool.hpp"
#include "server/request_parser.hpp"
#include "server/session.hpp"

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

// The longest host name DNS can carry.
constexpr std::size_t kLongestHostName = 253;

// Spelled out as ASCII ranges, so the locale has no say. '/', '?', '@', spaces and line breaks
// fall outside the set, and a host holding one is refused before it reaches the Location header.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A port as a Host value may end with it: empty, or up to five digits.
bool isPortText(std::string_view port) {
  // Only length and digits count, so "99999" passes; the number itself is never used, since
  // HttpsAuthority writes https_port in its place.
  return port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIPv6Address(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  // inet_pton wants a terminated string, which a view need not be; the length check comes first so
  // that an overlong value is not copied.
  std::string terminated(text);
  in6_addr address{};
  return ::inet_pton(AF_INET6, terminated.c_str(), &address) == 1;
}

Response badRequest() {
  Response response;
  response.Status = 400;
  response.Body = "Bad Request\n";
  response.CloseConnection = true;
  return response;
}

asio::awaitable<void> serveOne(Connection& connection, unsigned short https_port,
                               const Deadlines& deadlines, LoopState& loop) {
  Parser parser;
  parser.header_limit(kHeaderLimit);
  // Beast's default body limit would fail a request that declares a large Content-Length while its
  // header is still being read. The body is not read here, so such an upload can be redirected
  // like any other request.
  parser.body_limit(boost::none);
  HeaderRead header = co_await ReadHeader(connection, parser, deadlines);
  if (header == HeaderRead::kNoRequest || connection.Evicted) co_return;
  // These values stand when the header could not be read: the error reply then goes out as
  // HTTP/1.1 and not as the answer to a HEAD.
  unsigned version = 11;
  bool head_only = false;
  Response response;
  if (header != HeaderRead::kWhole) {
    countRefusal(*loop.Counters, Metrics::Refusal::kMalformed);
    response = malformedReply(header == HeaderRead::kTooLarge ? Malformed::kHeaderTooLarge
                                                              : Malformed::kUnreadable);
  } else {
    const auto& request = parser.get();
    version = request.version();
    head_only = request.method() == http::verb::head;
    // Of several Host headers none counts: which one a client meant is not known.
    std::optional<std::string_view> host;
    if (request.count(http::field::host) == 1) host = headerValue(request, http::field::host);
    response = RedirectReply(host, request.target(), https_port);
  }
  enterPhase(connection, Phase::kRequest, deadlines);
  connection.Out.clear();
  appendReply(connection.Out, response, version, false, head_only);
  if (co_await sendAll(connection, connection.Out) != IoStatus::kDone) co_return;
  // The body, if any, is never read: what the client still sends is dropped for a moment after
  // the reply, so that it reads the reply rather than a reset.
  connection.Link.ShutdownSend();
  enterPhase(connection, Phase::kLinger, deadlines);
  PieceLease drain;
  // Each read overwrites the same leased piece. The loop keeps no count of its own: it ends at the
  // first read whose status is not kDone.
  while ((co_await readSome(connection, {drain.Data(), kPieceSize})).Status == IoStatus::kDone) {
  }
}

}  // namespace

std::optional<std::string> HttpsAuthority(std::string_view host, unsigned short https_port) {
  std::string_view name;
  std::string_view port;
  // Brackets are handled first because an IPv6 address holds colons itself: in "[::1]:80" the port
  // starts only after the ']'. "[::1]x" is refused, and so is "[]", whose address text is empty.
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (!isIPv6Address(name.substr(1, name.size() - 2))) return std::nullopt;
  } else {
    // Without a colon, substr(0, npos) takes the whole host. An IPv6 address without brackets
    // fails here: "::1" has an empty name, and "fe80::1" leaves ":1" as its port.
    std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    if (name.empty() || name.size() > kLongestHostName ||
        !std::all_of(name.begin(), name.end(), isNameCharacter)) {
      return std::nullopt;
    }
  }
  if (!isPortText(port)) return std::nullopt;
  std::string authority(name);
  if (https_port != 443) {
    authority += ':';
    authority += std::to_string(https_port);
  }
  return authority;
}

Response RedirectReply(std::optional<std::string_view> host, std::string_view target,
                       unsigned short https_port) {
  // The absolute form names the host itself, before its path.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() &&
        ::strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      target.remove_prefix(scheme.size());
      std::size_t path = target.find_first_of("/?");
      host = target.substr(0, path);
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
      break;
    }
  }
  // The range leaves out spaces, control characters and bytes above 127, whether char is signed or
  // not, so a target cannot end the Location line early. "*" is refused for its first character.
  if (!host || target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < '\x7f'; })) {
    return badRequest();
  }
  std::optional<std::string> authority = HttpsAuthority(*host, https_port);
  if (!authority) return badRequest();
  Response response;
  response.Status = 308;
  response.Body = "Permanent Redirect\n";
  response.CloseConnection = true;
  response.Location.reserve(8 + authority->size() + target.size());
  response.Location += "https://";
  response.Location += *authority;
  response.Location += target;
  return response;
}

asio::awaitable<void> serveRedirect(Stream& stream, unsigned short https_port,
                                    const Deadlines& deadlines, LoopState& loop) {
  Connection connection{stream, beast::flat_buffer(kBufferLimit), {}};
  // Declared after the connection it refers to, so it is destroyed first.
  Registration registration(loop, connection);
  enterPhase(connection, Phase::kNew, deadlines);
  std::exception_ptr failure;
  try {
    co_await serveOne(connection, https_port, deadlines, loop);
  } catch (...) {
    // Kept rather than passed on, so that an exception still reaches the log and the shutdown
    // below. After a normal return failure is null.
    failure = std::current_exception();
  }
  logFailure("http redirect: connection failed: ", failure);
  // Also covers the paths on which serveOne returned or threw before its own shutdown.
  stream.ShutdownSend();
}

}  // namespace glimra::server
