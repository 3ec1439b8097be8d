/*
 * Turns settings text into a JSON value, and JSON values into short text for messages.
 * parseDocument hands the text to a stream parser and, when that fails, uses the count of bytes
 * consumed as an offset that positionOf turns into a line and column. Text from outside goes
 * through Printable before it enters a message.
 */
#include "server/settings_document.hpp"

#include <array>
#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <system_error>

#include "common/log.hpp"

namespace glimra::server {

namespace json = boost::json;

std::string shownValue(const json::value& value) {
  constexpr std::size_t kLongest = 60;
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  std::string text;
  if (value.is_string()) {
    // Built by append: g++ 12 at -O3 warns wrongly of overlap on a literal plus a temporary.
    text.assign("\"").append(Printable(value.get_string())).append("\"");
  } else if (value.is_double()) {
    // The shortest text that reads back as the same number: 10.5 rather than 1.05E1.
    std::array<char, 32> digits{};
    // 32 bytes are enough: the shortest form of a double takes at most 24, as in
    // -1.7976931348623157e+308.
    auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value.get_double());
    text.assign(digits.data(), written.ptr);
  } else {
    text = json::serialize(value);
  }
  // The quotes count towards the limit: 58 plain characters make 60 and stay whole, while 59 are
  // cut and lose the closing quote.
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return text;
}

namespace {

// "line L, column C" of the byte at `offset` of `text`.
std::string positionOf(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<json::value> parseDocument(std::string_view text, std::string_view source) {
  json::stream_parser parser;
  std::error_code error;
  std::size_t consumed = parser.write_some(text.data(), text.size(), error);
  if (!error) {
    consumed = text.size();
    // Text that stops inside a value, such as {"a":, is no error until finish reports it as
    // incomplete, so the position is then the end of the text.
    parser.finish(error);
  }
  if (!error) return parser.release();
  std::string found;
  // Tested first because blank text also ends as incomplete.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    found = "an empty file";
  } else if (error == json::error::incomplete) {
    found = "the end of the file at " + positionOf(text, consumed);
  } else if (error == json::error::syntax) {
    found = "a syntax error at " + positionOf(text, consumed);
  } else {
    found = error.message() + " at " + positionOf(text, consumed);
  }
  return Error::InvalidInput(Printable(source) + ": expected one JSON object of settings, found " +
                             found);
}

}  // namespace glimra::server
