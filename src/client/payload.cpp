#include "client/payload.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <cstdint>
#include <limits>

#include "crypto/base64.hpp"

namespace glimra::client {
namespace {

using crypto::Base64Alphabet;

constexpr std::string_view kFilenamePrefix = R"({"filename":")";
constexpr std::string_view kDataPrefix = R"(","data":")";
constexpr std::string_view kSuffix = R"("})";
constexpr std::string_view kReplacementEscape = R"(\ufffd)";
// U+FFFD in UTF-8.
constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

// Returns the length of the well-formed UTF-8 sequence at `text[index]` (1 to 4), or 0 when the
// byte there does not start one: overlong forms, surrogates and values above U+10FFFF are not.
std::size_t validSequenceLength(std::string_view text, std::size_t index) {
  const auto byteAt = [&](std::size_t offset) {
    return static_cast<unsigned char>(text[index + offset]);
  };
  const auto isContinuation = [](unsigned char byte) { return (byte & 0xc0) == 0x80; };
  const unsigned char lead = byteAt(0);
  const std::size_t available = text.size() - index;
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    return available >= 2 && isContinuation(byteAt(1)) ? 2 : 0;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    if (available < 3) {
      return 0;
    }
    const unsigned char second = byteAt(1);
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    return second >= low && second <= high && isContinuation(byteAt(2)) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (available < 4) {
      return 0;
    }
    const unsigned char second = byteAt(1);
    const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
    return second >= low && second <= high && isContinuation(byteAt(2)) && isContinuation(byteAt(3))
               ? 4
               : 0;
  }
  return 0;
}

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

bool needsHexEscape(unsigned char character) {
  return character < 0x20 || character == '<' || character == '>' || character == '&';
}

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
    const std::size_t length = validSequenceLength(name, index);
    if (length == 0) {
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

// Replaces each byte of `text` that is not part of valid UTF-8 by U+FFFD.
std::string replaceInvalidUtf8(std::string text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t length = validSequenceLength(text, index);
    if (length == 0) {
      text.replace(index, 1, kReplacementCharacter);
      index += kReplacementCharacter.size();
    } else {
      index += length;
    }
  }
  return text;
}

// Which field of the record a value at the top level of the object goes to.
enum class Field { kNone, kFilename, kData };

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lower_case) {
  if (text.size() != lower_case.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char character = text[i];
    if (character >= 'A' && character <= 'Z') {
      character = static_cast<char>(character - 'A' + 'a');
    }
    if (character != lower_case[i]) {
      return false;
    }
  }
  return true;
}

// Builds the record from the parser's events as they arrive, so that the base64 of "data" is
// decoded straight from the document into the record without a copy of the text.
class PayloadHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  explicit PayloadHandler(std::size_t document_size)
      : document_size_(document_size), decoder_(payload_.Data, Base64Alphabet::kStandard) {}

  SecurePayload TakePayload() {
    payload_.Filename = replaceInvalidUtf8(std::move(payload_.Filename));
    return std::move(payload_);
  }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& error) {
    if (depth_ > 0 && !acceptOtherValue(error)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }

  bool on_array_begin(boost::json::error_code& error) {
    if (!acceptOtherValue(error)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) {
      appendToKey(part);
    }
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t size, boost::json::error_code&) {
    if (depth_ == 1) {
      appendToKey(part);
      field_ = Field::kNone;
      if (size == key_.size()) {
        if (equalsIgnoringAsciiCase(key_, "filename")) {
          field_ = Field::kFilename;
        } else if (equalsIgnoringAsciiCase(key_, "data")) {
          field_ = Field::kData;
        }
      }
      key_.clear();
    }
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t size,
                      boost::json::error_code& error) {
    return stringPart(part, size, error);
  }
  bool on_string(boost::json::string_view part, std::size_t size, boost::json::error_code& error) {
    if (!stringPart(part, size, error)) {
      return false;
    }
    if (depth_ == 1 && field_ == Field::kData && !decoder_.Finish()) {
      return fail(error);
    }
    if (depth_ == 1) {
      field_ = Field::kNone;
    }
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code& error) {
    return acceptOtherValue(error);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& error) {
    return acceptOtherValue(error);
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code& error) {
    return acceptOtherValue(error);
  }
  bool on_bool(bool, boost::json::error_code& error) { return acceptOtherValue(error); }

  bool on_null(boost::json::error_code&) {
    // The document null is an empty record. A null name keeps the name read so far, as null
    // leaves a text field alone; null data means no bytes.
    if (depth_ == 1 && field_ == Field::kData) {
      payload_.Data.clear();
    }
    if (depth_ == 1) {
      field_ = Field::kNone;
    }
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  static bool fail(boost::json::error_code& error) {
    error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  void appendToKey(boost::json::string_view part) {
    // Only keys as long as the longest field name can match; longer ones are cut short and then
    // fail the length check.
    constexpr std::size_t kLongestKey = 8;
    key_.append(part.data(),
                std::min(part.size(), kLongestKey + 1 - std::min(key_.size(), kLongestKey + 1)));
  }

  // A value that is neither a string nor null: fine anywhere but as the document or as a field.
  bool acceptOtherValue(boost::json::error_code& error) {
    if (depth_ == 0 || (depth_ == 1 && field_ != Field::kNone)) {
      return fail(error);
    }
    return true;
  }

  bool stringPart(boost::json::string_view part, std::size_t size, boost::json::error_code& error) {
    if (depth_ == 0) {
      return fail(error);
    }
    if (depth_ > 1) {
      return true;
    }
    const bool first_part = size == part.size();
    if (field_ == Field::kFilename) {
      if (first_part) {
        payload_.Filename.clear();
      }
      payload_.Filename.append(part.data(), part.size());
    } else if (field_ == Field::kData) {
      if (first_part) {
        // A later "data" replaces an earlier one. The text cannot be longer than the document.
        payload_.Data.clear();
        payload_.Data.reserve(document_size_ / 4 * 3);
        decoder_.Reset();
      }
      if (!decoder_.Feed(std::string_view(part.data(), part.size()))) {
        return fail(error);
      }
    }
    return true;
  }

  std::size_t document_size_;
  SecurePayload payload_;
  crypto::Base64Decoder decoder_;
  std::size_t depth_ = 0;
  Field field_ = Field::kNone;
  std::string key_;
};

}  // namespace

std::string WritePayloadJson(const SecurePayload& payload) {
  std::size_t name_length = 0;
  escapeName(payload.Filename, [&](std::string_view piece) { name_length += piece.size(); });

  std::string json;
  json.reserve(kFilenamePrefix.size() + name_length + kDataPrefix.size() +
               crypto::Base64EncodedLength(payload.Data.size()) + kSuffix.size());
  json.append(kFilenamePrefix);
  escapeName(payload.Filename, [&](std::string_view piece) { json.append(piece); });
  json.append(kDataPrefix);
  crypto::AppendBase64(json, payload.Data, Base64Alphabet::kStandard);
  json.append(kSuffix);
  return json;
}

Result<SecurePayload> ReadPayloadJson(std::string_view json) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  // Deep nesting inside ignored values is still valid JSON.
  options.max_depth = 10000;
  boost::json::basic_parser<PayloadHandler> parser(options, json.size());
  boost::json::error_code error;
  const std::size_t consumed = parser.write_some(false, json.data(), json.size(), error);
  if (error || consumed != json.size() || !parser.done()) {
    return Error::InvalidInput("does not decode");
  }
  return parser.handler().TakePayload();
}

}  // namespace glimra::client
