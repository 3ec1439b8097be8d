#pragma once

// What the service accepts of a request's framing, decided on plain text so that it can be tested
// without a parser or a socket: the limit of a header, the replies to a request that cannot be
// read, and the shapes of header and chunk text that other servers would read another way.

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/router.hpp"

namespace glimra::server {

// The most a request's header may hold; a chunk's size line and a trailer section are held to it
// too.
inline constexpr std::size_t kHeaderLimit = std::size_t{64} * 1024;

// Why a request could not be read.
enum class Malformed {
  kHeaderTooLarge,  // Its header is over kHeaderLimit.
  kUnreadable,      // Anything else: bad syntax, a partial header, framing that is ambiguous.
};

// The reply to a request that could not be read: 431 for a header over the limit, 400 otherwise.
// The connection is closed after it.
Response malformedReply(Malformed why);

// Whether the value of a request's Expect header (nothing when it has none) asks for "100
// Continue" before the body is sent.
bool expectsContinue(std::optional<std::string_view> expect);

// Whether a request cannot be framed safely, so that nothing after it may be read: only "chunked"
// is a transfer coding we read, never together with a declared length and never from HTTP/1.0,
// which has no transfer codings. `transfer_encoding` is the header's value, nothing when it has
// none.
bool framingIsAmbiguous(unsigned version, std::optional<std::string_view> transfer_encoding,
                        bool has_content_length);

// Whether a header block holds a line folded onto the one before it (a line that begins with a
// space or a tab), which the parser would join but other servers read another way.
bool hasFoldedLine(std::string_view header);

// Whether `text` holds a line feed without a carriage return before it.
bool hasBareLineFeed(std::string_view text);

}  // namespace glimra::server
