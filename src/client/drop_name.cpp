/*
 * Checks a sender's chosen name against the rules for a saved file and returns the first rule it
 * breaks, as a clause for a message.
 */
#include "client/drop_name.hpp"

#include "client/utf8.hpp"

namespace glimra::client {

std::optional<std::string> ChosenNameProblem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.find('/') != std::string_view::npos) {
    return "it holds a \"/\", and the receiver keeps only what follows the last one";
  }
  if (name.find('\0') != std::string_view::npos) return "it holds a NUL byte";
  for (std::size_t index = 0; index < name.size();) {
    std::size_t length = Utf8SequenceLength(name, index);
    if (length == 0) return "it is not valid UTF-8";
    // Steps over a whole sequence; zero was refused above, so the index always advances.
    index += length;
  }
  // Counts bytes, not characters: two-byte letters reach the limit at half as many.
  if (static_cast<std::int64_t>(name.size()) > kMaxChosenNameLength) {
    return "it is " + std::to_string(name.size()) +
           " bytes long; a receiver saves names of up to " + std::to_string(kMaxChosenNameLength) +
           " bytes";
  }
  return std::nullopt;
}

}  // namespace glimra::client
