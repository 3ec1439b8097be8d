/*
 * Judges the text of a request's header and chunks, and builds the closing reply for one that is
 * refused. The checks keep no state, so they can run in any order.
 */
#include "server/framing.hpp"

#include <strings.h>

namespace glimra::server {

namespace {

// Whether `value` is `token`, ignoring case.
bool sameToken(std::string_view value, std::string_view token) {
  // Equal sizes come first: a view need not end in a null, and the comparison must not run past
  // it.
  return value.size() == token.size() &&
         ::strncasecmp(value.data(), token.data(), token.size()) == 0;
}

}  // namespace

Response malformedReply(Malformed why) {
  Response response;
  response.CloseConnection = true;
  if (why == Malformed::kHeaderTooLarge) {
    response.Status = 431;
    response.Body = "Request Header Fields Too Large\n";
  } else {
    response.Status = 400;
    response.Body = "Bad Request\n";
  }
  return response;
}

bool expectsContinue(std::optional<std::string_view> expect) {
  return expect && sameToken(*expect, "100-continue");
}

bool framingIsAmbiguous(unsigned version, std::optional<std::string_view> transfer_encoding,
                        bool has_content_length) {
  if (!transfer_encoding) return false;
  if (version < 11) return true;
  if (has_content_length) return true;
  // The whole value must match, so "gzip, chunked" is ambiguous too.
  return !sameToken(*transfer_encoding, "chunked");
}

bool hasFoldedLine(std::string_view header) {
  // In "A: b\r\n c" the feed is at 5 and the space at 6, so the line is folded; a feed that ends
  // the text has nothing after it to test.
  for (std::size_t at = header.find('\n'); at != std::string_view::npos && at + 1 < header.size();
       at = header.find('\n', at + 1)) {
    if (header[at + 1] == ' ' || header[at + 1] == '\t') return true;
  }
  return false;
}

bool hasBareLineFeed(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    // A feed at position 0 counts as bare, and testing that first keeps `at - 1` in range.
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

}  // namespace glimra::server
