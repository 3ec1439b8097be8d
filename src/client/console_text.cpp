/*
 * Makes text fit for a terminal and words client failures for the console. ControlEscaper walks
 * the bytes one UTF-8 sequence at a time and carries a sequence cut by the end of a piece over to
 * the next call, so Append may be called many times but Finish must come last. EscapeControls runs
 * that same path for a text that is already whole. ConsoleError builds its message from the
 * failure's kind, passing many of the embedded texts through these escapers, and then adds a
 * leading line break if progress output came before.
 */
#include "client/console_text.hpp"

#include <string>
#include <utility>

#include "client/utf8.hpp"

namespace glimra::client {
namespace {

// Writes two digits, high half first, so byte 0x07 after the prefix "\x" gives "\x07".
void appendHex(std::string& output, std::string_view prefix, unsigned char byte) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  output.append(prefix);
  output.push_back(kHexDigits[byte >> 4]);
  output.push_back(kHexDigits[byte & 0xf]);
}

// Serves both for a lone byte and for the second byte of a C2 pair, because U+0080 to U+009F are
// encoded as C2 80 to C2 9F and that second byte equals the code point.
bool isC1(unsigned char byte) { return byte >= 0x80 && byte <= 0x9f; }

// The format characters (general category Cf) of Unicode 15, as ranges of code points.
struct CodePointRange {
  char32_t First;
  char32_t Last;
};
// Both ends of a range are included, so a single character has First equal to Last. The search is
// linear and does not depend on the order.
constexpr CodePointRange kFormatCharacters[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
    {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
    {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

bool isFormatCharacter(char32_t code_point) {
  for (const CodePointRange& range : kFormatCharacters) {
    if (code_point >= range.First && code_point <= range.Last) return true;
  }
  return false;
}

// The code point of the well-formed sequence of `length` (2 to 4) bytes at the start of `bytes`.
char32_t decodeSequence(std::string_view bytes, std::size_t length) {
  // Indexed by sequence length; the mask drops the length marker from the lead byte. Entries 0 and
  // 1 only fill the places of lengths that must not be passed in.
  constexpr unsigned char kLeadBits[] = {0, 0, 0x1f, 0x0f, 0x07};
  char32_t code_point = static_cast<unsigned char>(bytes[0]) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) {
    // Each continuation byte adds six bits. E2 80 AE starts as 0x2, becomes 0x80 and then 0x202e,
    // the right-to-left override.
    code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3f);
  }
  return code_point;
}

// Appends "\uHHHH", or "\UHHHHHHHH" for a code point beyond U+FFFF.
void appendCodePoint(std::string& output, char32_t code_point) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  const int digits = code_point > 0xffff ? 8 : 4;
  output.append(digits == 8 ? "\\U" : "\\u");
  // Starts at the highest digit so that leading zeros are written: U+202E uses shifts 12, 8, 4 and
  // 0, and U+E0001 starts at 28 and gives "\U000e0001".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    output.push_back(kHexDigits[(code_point >> shift) & 0xf]);
  }
}

}  // namespace

void ControlEscaper::escape(std::string_view text, bool complete, std::string& output) {
  std::size_t index = 0;
  while (index < text.size()) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    const auto byte = static_cast<unsigned char>(text[index]);
    const std::size_t length = Utf8SequenceLength(text, index);
    if (length == 0 && !complete) {
      // A sequence cut by the end of the piece waits for the rest.
      const std::size_t wanted = Utf8LeadLength(byte);
      // With E2 80 at the end of a piece, three bytes are wanted and two are left, so both wait.
      // If enough bytes are left, the sequence is malformed rather than cut, and the byte is
      // handled below as a lone one.
      if (wanted > text.size() - index) {
        waiting_.assign(text.substr(index));
        return;
      }
    }
    // Must come before the general branch, which would copy the pair unchanged. The test for C2
    // matters: C3 80 is a letter although its second byte lies in the same range.
    if (length == 2 && byte == 0xc2 && isC1(static_cast<unsigned char>(text[index + 1]))) {
      appendHex(output, "\\u00", static_cast<unsigned char>(text[index + 1]));
    } else if (length == 1) {
      // Only line feed and tab are spared; a carriage return is escaped even with kKeep, since it
      // could overwrite the line already shown.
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
      const char32_t code_point = decodeSequence(text.substr(index), length);
      if (format_characters_ == FormatCharacters::kEscape && isFormatCharacter(code_point)) {
        appendCodePoint(output, code_point);
      } else {
        output.append(text.substr(index, length));
      }
    }
    // A malformed byte advances by one, so the byte after it is examined afresh and the loop still
    // ends.
    index += length == 0 ? 1 : length;
  }
}

void ControlEscaper::Append(std::string_view piece, std::string& output) {
  if (waiting_.empty()) {
    escape(piece, false, output);
    return;
  }
  // The waiting bytes move to a local string because escape may assign waiting_ while it still
  // reads its input. The clear is needed as well, since a moved-from string has no guaranteed
  // content.
  std::string joined = std::move(waiting_);
  waiting_.clear();
  joined.append(piece);
  escape(joined, false, output);
}

void ControlEscaper::Finish(std::string& output) {
  std::string rest = std::move(waiting_);
  waiting_.clear();
  // Nothing more can complete the rest, so its bytes are treated singly: a leftover E2 80 gives
  // the byte E2 unchanged and then "\x80".
  escape(rest, true, output);
}

std::string EscapeControls(std::string_view text, LineBreaks line_breaks,
                           FormatCharacters format_characters) {
  std::string output;
  output.reserve(text.size());
  ControlEscaper escaper(line_breaks, format_characters);
  escaper.Append(text, output);
  // Without this call a text ending in a cut sequence would lose its last bytes.
  escaper.Finish(output);
  return output;
}

std::string EscapeName(std::string_view name) {
  return EscapeControls(name, LineBreaks::kEscape, FormatCharacters::kEscape);
}

namespace {

std::string escapedLine(std::string_view text) { return EscapeControls(text, LineBreaks::kEscape); }

// The kind and the text of `failure`'s message, without the line break that progress output asks
// for first.
Error worded(const Failure& failure) {
  const std::string& cause = failure.Cause;
  const std::string status = escapedLine(failure.Status);
  switch (failure.Kind) {
    case FailureKind::kFileMissing:
      return Error::NotFound("Error: File not found: " + cause + "\n");
    case FailureKind::kFileTooLarge:
      return Error::TooLarge("Error: File exceeds 10MB limit.\n");
    case FailureKind::kNameTooLong:
      return Error::TooLarge("Error: File name exceeds " + std::to_string(failure.Size) +
                             " bytes.\n");
    case FailureKind::kFileUnreadable:
      return Error::Io("Error: Cannot read file: " + cause + "\n");
    case FailureKind::kNameUnusable:
      return Error::InvalidInput("Error: The drop cannot carry this name: " + cause + ".\n");
    case FailureKind::kSpoolFailed:
      return Error::Io("Error: Cannot spool the input: " + cause + "\n");
    case FailureKind::kKeyNotMade:
      return Error::Internal("Error: cannot make a drop key: " + cause + "\n");
    case FailureKind::kVerifierNotMade:
      return Error::Internal("Error: cannot derive the take token: " + cause + "\n");
    case FailureKind::kFileNotSealed:
      return Error::Internal("Error: cannot seal the file: " + cause + "\n");
    case FailureKind::kSealerFailed:
      // The cause becomes the whole message; no prefix or line break is added here.
      return Error::Crypto(cause);
    case FailureKind::kNoReply:
      return Error::Io("Connection error: " + escapedLine(cause) + "\n");
    case FailureKind::kRefused:
      return Error::Io("Server Error: " + status + "\n");
    case FailureKind::kRefusedAsTooLarge: {
      std::string text = "Server Error: " + status + "\nThe sealed drop is " +
                         std::to_string(failure.Size) + " bytes";
      // The limit is held as text, not as a number, and is therefore escaped. Without it the
      // sentence ends after the size.
      if (failure.ServerLimit) {
        text.append("; this server takes at most ")
            .append(escapedLine(*failure.ServerLimit))
            .append(" bytes");
      }
      return Error::Io(text.append(".\n"));
    }
    case FailureKind::kUnexpectedReply:
      return Error::Io("Server Error: unexpected reply\n");
    case FailureKind::kReplyCut:
      return Error::Io("Connection error: Get \"" + escapedLine(failure.Url) +
                       "\": " + escapedLine(cause) + "\n");
    case FailureKind::kNotFound:
      return Error::NotFound("Error: File not found, expired, or already retrieved.\n");
    case FailureKind::kServerFailed:
      return Error::Unavailable("Error: The server failed (" + status +
                                "); the drop may still be there. Try again later.\n");
    case FailureKind::kUnexpectedStatus:
      return Error::Io("Error: Unexpected reply from the server (" + status + ").\n");
    case FailureKind::kCannotDelete:
      return Error::InvalidInput("Error: This server cannot delete drops (" + status + ").\n");
    case FailureKind::kKeyInvalid:
      return Error::InvalidInput("Error: Invalid key format.\n");
    case FailureKind::kLinkInvalid:
      return Error::InvalidInput("Error: Invalid link: " + cause + ".\n");
    case FailureKind::kTokenNotDerived:
      return Error::Crypto("Error: Cannot derive the take token: " + cause + "\n");
    case FailureKind::kKeyMismatch:
      return Error::Forbidden(
          "Error: The key does not match this drop; it is still on the server.\n");
    case FailureKind::kKeyMismatchOrNoToken:
      return Error::Forbidden(
          "Error: The key does not match this drop, or it was sent without a take token; it is "
          "still on the server.\n");
    // The usage checks in passphrase_options.cpp word this same situation in a message of their
    // own, so a change of advice concerns both places.
    case FailureKind::kPassphraseNeeded:
      return Error::InvalidInput(
          "Error: This key needs its passphrase: give -passphrase-file PATH (- for standard "
          "input), or run on a terminal to be asked.\n");
    case FailureKind::kPassphraseUnusable:
      return Error::InvalidInput("Error: A passphrase has 1 to 1024 bytes.\n");
    case FailureKind::kPassphraseNotRead:
      return Error::InvalidInput("Error: Cannot read the passphrase: " + escapedLine(cause) + "\n");
    case FailureKind::kPassphraseOrKeyMismatch:
      return Error::Forbidden(
          "Error: The passphrase or key does not match this drop; it is still on the server.\n");
    case FailureKind::kTooManyGuesses: {
      std::string text = "Error: Too many wrong passphrases for this drop; try again ";
      if (cause.empty()) {
        text.append("later");
      } else {
        // The cause is the number of seconds as text: "1" gives "in 1 second", "30" gives "in 30
        // seconds".
        text.append("in ").append(escapedLine(cause)).append(cause == "1" ? " second" : " seconds");
      }
      return Error::Unavailable(text.append(". The drop is still on the server.\n"));
    }
    case FailureKind::kNoWorkingDirectory:
      return Error::Io("Error: Cannot write in the working directory: " + escapedLine(cause) +
                       "\n");
    case FailureKind::kOutputUnusable:
      // EscapeName, unlike escapedLine, also escapes format characters, so an override inside a
      // file name cannot reorder the message.
      return Error::Io("Error: Cannot save to " + EscapeName(cause) + "\n");
    case FailureKind::kDecryptionFailed:
      return Error::Crypto("Error: Decryption failed. Incorrect key?\n");
    case FailureKind::kNotSaved:
      return Error::Io("Error: The drop was taken and could not be saved: " + EscapeName(cause) +
                       "\n");
  }
  // Reached when the kind matches no case. As the switch has no default, a compiler that warns
  // about unhandled enumerators can point out a new FailureKind.
  return Error::Internal("Error: unknown failure\n");
}

}  // namespace

Error ConsoleError(const Failure& failure) {
  Error error = worded(failure);
  // The added line break keeps the message from continuing on the progress line.
  if (failure.Before == Preceding::kProgress) error.Message = "\n" + error.Message;
  return error;
}

}  // namespace glimra::client
