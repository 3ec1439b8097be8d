#pragma once

// The settings file as a JSON document: read whole, with the place where it stops being JSON.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::server {

// A value as a message shows it: strings quoted and escaped, long ones cut short, an array or an
// object only named.
std::string shownValue(const boost::json::value& value);

// The document `text` as one JSON value, or kInvalidInput saying, after `source`, where it stops
// being JSON ("line L, column C") or that it is empty.
Result<boost::json::value> parseDocument(std::string_view text, std::string_view source);

}  // namespace glimra::server
