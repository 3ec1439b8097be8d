#include "client/console_text.hpp"

#include <utility>

#include "client/utf8.hpp"

namespace glimra::client {
namespace {

void appendHex(std::string& output, std::string_view prefix, unsigned char byte) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  output.append(prefix);
  output.push_back(kHexDigits[byte >> 4]);
  output.push_back(kHexDigits[byte & 0xf]);
}

bool isC1(unsigned char byte) { return byte >= 0x80 && byte <= 0x9f; }

}  // namespace

void ControlEscaper::escape(std::string_view text, bool complete, std::string& output) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto byte = static_cast<unsigned char>(text[index]);
    const std::size_t length = Utf8SequenceLength(text, index);
    if (length == 0 && !complete) {
      // A sequence cut by the end of the piece waits for the rest.
      const std::size_t wanted = Utf8LeadLength(byte);
      if (wanted > text.size() - index) {
        waiting_.assign(text.substr(index));
        return;
      }
    }
    if (length == 2 && byte == 0xc2 && isC1(static_cast<unsigned char>(text[index + 1]))) {
      appendHex(output, "\\u00", static_cast<unsigned char>(text[index + 1]));
    } else if (length == 1) {
      const bool kept = line_breaks_ == LineBreaks::kKeep && (byte == '\n' || byte == '\t');
      if ((byte < 0x20 && !kept) || byte == 0x7f) {
        appendHex(output, "\\x", byte);
      } else {
        output.push_back(text[index]);
      }
    } else if (length == 0) {
      // Not UTF-8: shown as it is, except a byte that an 8-bit terminal would take as C1.
      if (isC1(byte)) {
        appendHex(output, "\\x", byte);
      } else {
        output.push_back(text[index]);
      }
    } else {
      output.append(text.substr(index, length));
    }
    index += length == 0 ? 1 : length;
  }
}

void ControlEscaper::Append(std::string_view piece, std::string& output) {
  if (waiting_.empty()) {
    escape(piece, false, output);
    return;
  }
  std::string joined = std::move(waiting_);
  waiting_.clear();
  joined.append(piece);
  escape(joined, false, output);
}

void ControlEscaper::Finish(std::string& output) {
  std::string rest = std::move(waiting_);
  waiting_.clear();
  escape(rest, true, output);
}

std::string EscapeControls(std::string_view text, LineBreaks line_breaks) {
  std::string output;
  output.reserve(text.size());
  ControlEscaper escaper(line_breaks);
  escaper.Append(text, output);
  escaper.Finish(output);
  return output;
}

}  // namespace glimra::client
