#include "client/payload_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "client/utf8.hpp"
#include "crypto/base64.hpp"

namespace glimra::client {
namespace {

using crypto::Base64Alphabet;

// U+FFFD in UTF-8.
constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

// Replaces each byte of `text` that is not part of valid UTF-8 by U+FFFD.
std::string replaceInvalidUtf8(std::string text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t length = Utf8SequenceLength(text, index);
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
// NOLINTBEGIN(readability-identifier-naming): boost::json::basic_parser calls its handler by these
// names.
class PayloadHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  explicit PayloadHandler(PayloadDataSink& sink)
      : sink_(sink), decoder_(decoded_, Base64Alphabet::kStandard) {}

  std::string TakeFilename() { return replaceInvalidUtf8(std::move(filename_)); }

  // The sink's error that stopped the parser, if one did.
  std::optional<Error>& SinkError() { return sink_error_; }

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
    if (depth_ == 1 && field_ == Field::kData && (!decoder_.Finish() || !flush(error))) {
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

  bool on_null(boost::json::error_code& error) {
    // The document null is an empty record. A null name keeps the name read so far, as null
    // leaves a text field alone; null data means no bytes.
    if (depth_ == 1 && field_ == Field::kData && !restart(error)) {
      return false;
    }
    if (depth_ == 1) {
      field_ = Field::kNone;
    }
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
  // NOLINTEND(readability-identifier-naming)

 private:
  static bool fail(boost::json::error_code& error) {
    error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  // Hands the decoded bytes to the sink.
  bool flush(boost::json::error_code& error) {
    if (decoded_.empty()) {
      return true;
    }
    Result<void> written = sink_.Write(decoded_);
    decoded_.clear();
    if (!written.ok()) {
      sink_error_ = written.error();
      return fail(error);
    }
    return true;
  }

  bool restart(boost::json::error_code& error) {
    decoded_.clear();
    decoder_.Reset();
    if (Result<void> restarted = sink_.Restart(); !restarted.ok()) {
      sink_error_ = restarted.error();
      return fail(error);
    }
    return true;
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
        filename_.clear();
      }
      filename_.append(part.data(), part.size());
    } else if (field_ == Field::kData) {
      // A later "data" replaces an earlier one.
      if (first_part && !restart(error)) {
        return false;
      }
      if (!decoder_.Feed(std::string_view(part.data(), part.size()))) {
        return fail(error);
      }
      if (decoded_.size() >= kFlushSize && !flush(error)) {
        return false;
      }
    }
    return true;
  }

  // Decoded bytes are handed on once this many have gathered, and at the end of the string.
  static constexpr std::size_t kFlushSize = 65536;

  PayloadDataSink& sink_;
  std::string filename_;
  std::string decoded_;
  crypto::Base64Decoder decoder_;
  std::optional<Error> sink_error_;
  std::size_t depth_ = 0;
  Field field_ = Field::kNone;
  std::string key_;
};

// Keeps the data of a whole document in a string.
class StringSink final : public PayloadDataSink {
 public:
  explicit StringSink(std::string& data) : data_(data) {}
  Result<void> Restart() override {
    data_.clear();
    return {};
  }
  Result<void> Write(std::string_view bytes) override {
    data_.append(bytes);
    return {};
  }

 private:
  std::string& data_;
};

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  // Deep nesting inside ignored values is still valid JSON.
  options.max_depth = 10000;
  return options;
}

}  // namespace

class PayloadReader::Parser {
 public:
  explicit Parser(PayloadDataSink& sink) : parser_(parseOptions(), sink) {}

  Result<void> Feed(std::string_view json, bool more) {
    boost::json::error_code error;
    const std::size_t consumed = parser_.write_some(more, json.data(), json.size(), error);
    if (parser_.handler().SinkError()) {
      return *parser_.handler().SinkError();
    }
    if (error || consumed != json.size() || (!more && !parser_.done())) {
      return Error::InvalidInput("does not decode");
    }
    return {};
  }

  std::string TakeFilename() { return parser_.handler().TakeFilename(); }

 private:
  boost::json::basic_parser<PayloadHandler> parser_;
};

PayloadReader::PayloadReader(PayloadDataSink& sink) : parser_(std::make_unique<Parser>(sink)) {}
PayloadReader::~PayloadReader() = default;

Result<void> PayloadReader::Feed(std::string_view json) {
  if (json.empty()) {
    return {};
  }
  return parser_->Feed(json, true);
}

Result<std::string> PayloadReader::Finish() {
  if (Result<void> finished = parser_->Feed({}, false); !finished.ok()) {
    return finished.error();
  }
  return parser_->TakeFilename();
}

Result<SecurePayload> ReadPayloadJson(std::string_view json) {
  SecurePayload payload;
  // The data's base64 cannot be longer than the document.
  payload.Data.reserve(json.size() / 4 * 3);
  StringSink sink(payload.Data);
  PayloadReader reader(sink);
  if (Result<void> fed = reader.Feed(json); !fed.ok()) {
    return fed.error();
  }
  Result<std::string> filename = reader.Finish();
  if (!filename.ok()) {
    return filename.error();
  }
  payload.Filename = std::move(filename).value();
  return payload;
}

}  // namespace glimra::client
