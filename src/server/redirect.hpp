#pragma once

// The listener beside an https daemon that sends plain-HTTP visitors to https: every request is
// answered "308 Permanent Redirect" to the same host and target on the TLS port, without reading
// its body or touching the store, and the connection closes after the reply.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/connection.hpp"
#include "server/router.hpp"
#include "server/stream.hpp"

namespace glimra::server {

// The https authority that a request's Host value `host` names, with its port replaced by
// `https_port` (left out when it is 443): e.g. "example.org:8443" for "example.org:8080", or
// "[::1]" for "[::1]:80" and 443. Nothing when `host` is no host[:port]: a name of letters,
// digits, '-', '.' and '_', an IPv4 address, or an IPv6 address in brackets, then at most a
// colon and up to five digits. Nothing in the result comes from outside those characters, so it
// cannot break the header it goes into.
std::optional<std::string> HttpsAuthority(std::string_view host, unsigned short https_port);

// The reply to a plain-HTTP request for `target` whose Host header is `host` (nothing when the
// request has none, or more than one): 308 with "Location: https://AUTHORITY" and the target's
// path and query as sent. A target in absolute form ("http://host/path") names the host itself,
// which then counts instead of the header. 400 when there is no usable host, or the target is no
// path of visible ASCII characters. Either reply closes the connection.
Response RedirectReply(std::optional<std::string_view> host, std::string_view target,
                       unsigned short https_port);

// Serves one connection of the redirect listener, registered in `loop` while it lives: reads one
// request's header within the header deadline and limit of the public listener, answers it as
// RedirectReply says (or 400/431 when the header cannot be read) and closes; a body that follows
// is drained for a moment and dropped, so that the client reads the reply rather than a reset.
boost::asio::awaitable<void> serveRedirect(Stream& stream, unsigned short https_port,
                                           const Deadlines& deadlines, LoopState& loop);

}  // namespace glimra::server
