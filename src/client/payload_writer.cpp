/*
 * Builds the payload JSON as text: a head with the escaped name, the base64 of the data, and a
 * fixed tail. The head and the length both run the name through the same escaper, one appending
 * the emitted pieces and the other adding up their sizes, so they agree by construction. The
 * whole-document writer reserves by that length, then appends the three parts in order.
 */
#include "client/payload_writer.hpp"

#include "client/utf8.hpp"
#include "crypto/base64.hpp"

namespace glimra::client {
namespace {

constexpr std::string_view kFilenamePrefix = R"({"filename":")";
constexpr std::string_view kDataPrefix = R"(","data":")";
constexpr std::string_view kReplacementEscape = R"(\ufffd)";

// Returns the escape for an ASCII character that may not appear as itself in the name, or an
// empty view when it may.
std::string_view shortEscape(unsigned char character) {
  switch (character) {
    case '"':
      return R"(\")";
    case '\\':
      return R"(\\)";
    case '\b':
      return R"(\b)";
    case '\f':
      return R"(\f)";
    case '\n':
      return R"(\n)";
    case '\r':
      return R"(\r)";
    case '\t':
      return R"(\t)";
    default:
      return {};
  }
}

// Newline, tab and the others with a short escape are below 0x20 too, so shortEscape must be asked
// first or they would come out in hex form.
bool needsHexEscape(unsigned char character) {
  return character < 0x20 || character == '<' || character == '>' || character == '&';
}

// The length test comes first because it guarantees that index + 2 lies inside the text.
bool isLineOrParagraphSeparator(std::string_view text, std::size_t index, std::size_t length) {
  return length == 3 && text.compare(index, 2, "\xe2\x80") == 0 &&
         (text[index + 2] == '\xa8' || text[index + 2] == '\xa9');
}

// Calls `emit` with the pieces of the escaped form of `name`, in order.
template <typename Emit>
void escapeName(std::string_view name, Emit&& emit) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::size_t index = 0;
  while (index < name.size()) {
    const auto character = static_cast<unsigned char>(name[index]);
    const std::size_t length = Utf8SequenceLength(name, index);
    if (length == 0) {
      // Only one byte is skipped, so a valid sequence right after a bad byte is still copied
      // whole.
      emit(kReplacementEscape);
      index += 1;
    } else if (length == 1) {
      if (const std::string_view escape = shortEscape(character); !escape.empty()) {
        emit(escape);
      } else if (needsHexEscape(character)) {
        const char escape_text[] = {
            '\\', 'u', '0', '0', kHexDigits[character >> 4], kHexDigits[character & 0xf]};
        emit(std::string_view(escape_text, sizeof escape_text));
      } else {
        emit(name.substr(index, 1));
      }
      index += 1;
    } else {
      if (isLineOrParagraphSeparator(name, index, length)) {
        emit(name[index + 2] == '\xa8' ? R"(\u2028)" : R"(\u2029)");
      } else {
        emit(name.substr(index, length));
      }
      index += length;
    }
  }
}

}  // namespace

std::string PayloadJsonHead(std::string_view filename) {
  std::string head(kFilenamePrefix);
  escapeName(filename, [&](std::string_view piece) { head.append(piece); });
  head.append(kDataPrefix);
  return head;
}

// For the name "a<b" and 3 data bytes: 13 + (1 + 6 + 1) + 10 + 4 + 2 = 37.
std::size_t PayloadJsonLength(std::string_view filename, std::size_t data_size) {
  std::size_t name_length = 0;
  escapeName(filename, [&](std::string_view piece) { name_length += piece.size(); });
  return kFilenamePrefix.size() + name_length + kDataPrefix.size() +
         crypto::Base64EncodedLength(data_size) + kPayloadJsonTail.size();
}

std::string WritePayloadJson(const SecurePayload& payload) {
  std::string json;
  json.reserve(PayloadJsonLength(payload.Filename, payload.Data.size()));
  json.append(PayloadJsonHead(payload.Filename));
  crypto::AppendBase64(json, payload.Data, crypto::Base64Alphabet::kStandard);
  json.append(kPayloadJsonTail);
  return json;
}

}  // namespace glimra::client
