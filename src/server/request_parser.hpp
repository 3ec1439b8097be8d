#pragma once

// The parser of a request's header, and the Beast headers it needs; included by the session and
// the upload, which read requests.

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
#include <optional>
#include <string_view>

namespace glimra::server {

// Reads a request's header; the body, if any, is read past it by hand.
using Parser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// The value of the header `name` of `request`, or nothing when it has none.
inline std::optional<std::string_view> headerValue(const Parser::value_type& request,
                                                   std::string_view name) {
  auto field = request.find(boost::beast::string_view(name.data(), name.size()));
  if (field == request.end()) return std::nullopt;
  return std::string_view(field->value().data(), field->value().size());
}

// The value of the header `field` of `request`, or nothing when it has none.
inline std::optional<std::string_view> headerValue(const Parser::value_type& request,
                                                   boost::beast::http::field field) {
  auto found = request.find(field);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

}  // namespace glimra::server
