#include "client/console_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace glimra::client {
namespace {

struct EscapeCase {
  std::string Text;
  std::string OneLine;  // Escaped with LineBreaks::kEscape.
  std::string Kept;     // Escaped with LineBreaks::kKeep.
};

TEST(EscapeControls, LeavesNothingATerminalWouldObey) {
  const EscapeCase cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"a\nb\tc", "a\\x0ab\\x09c", "a\nb\tc"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07", "\\x1b]0;title\\x07"},
      {"x\rKEY: y", "x\\x0dKEY: y", "x\\x0dKEY: y"},
      {std::string("\0\x7f", 2), "\\x00\\x7f", "\\x00\\x7f"},
      // C1 controls: CSI in UTF-8 and as a lone byte.
      {"\xc2\x9b"
       "2J",
       "\\u009b2J", "\\u009b2J"},
      {"\x9b"
       "2J",
       "\\x9b2J", "\\x9b2J"},
      // Other UTF-8 and other bytes that are not UTF-8 stay as they are.
      {"caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80"},
      {"\xff\xc2", "\xff\xc2", "\xff\xc2"},
  };
  for (const EscapeCase& test : cases) {
    SCOPED_TRACE(testing::PrintToString(test.Text));
    EXPECT_EQ(EscapeControls(test.Text, LineBreaks::kEscape), test.OneLine);
    EXPECT_EQ(EscapeControls(test.Text, LineBreaks::kKeep), test.Kept);
    // Split anywhere, the pieces escape to the same text.
    for (std::size_t split = 0; split <= test.Text.size(); ++split) {
      ControlEscaper escaper(LineBreaks::kKeep);
      std::string output;
      escaper.Append(std::string_view(test.Text).substr(0, split), output);
      escaper.Append(std::string_view(test.Text).substr(split), output);
      escaper.Finish(output);
      EXPECT_EQ(output, test.Kept) << "split at " << split;
    }
  }
}

// The UTF-8 form of `code_point`.
std::string utf8(char32_t code_point) {
  std::string bytes;
  if (code_point < 0x80) {
    bytes.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    bytes.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    bytes.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    bytes.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    bytes.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    bytes.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    bytes.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    bytes.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    bytes.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    bytes.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
  return bytes;
}

struct CodePointCase {
  char32_t CodePoint;
  const char* Shown;  // How a name shows it; null when it stays as it is.
};

// The ends of the ranges of format characters are escaped, the characters just outside them are
// not.
TEST(EscapeName, EscapesFormatCharactersAndNothingBesideThem) {
  const CodePointCase cases[] = {
      {0x00ac, nullptr},        {0x00ad, "\\u00ad"},      {0x00ae, nullptr},
      {0x05ff, nullptr},        {0x0600, "\\u0600"},      {0x0605, "\\u0605"},
      {0x0606, nullptr},        {0x061c, "\\u061c"},      {0x06dd, "\\u06dd"},
      {0x070f, "\\u070f"},      {0x0890, "\\u0890"},      {0x0891, "\\u0891"},
      {0x08e2, "\\u08e2"},      {0x180e, "\\u180e"},      {0x200a, nullptr},
      {0x200b, "\\u200b"},      {0x200d, "\\u200d"},      {0x200f, "\\u200f"},
      {0x2010, nullptr},        {0x2029, nullptr},        {0x202a, "\\u202a"},
      {0x202e, "\\u202e"},      {0x202f, nullptr},        {0x205f, nullptr},
      {0x2060, "\\u2060"},      {0x2064, "\\u2064"},      {0x2065, nullptr},
      {0x2066, "\\u2066"},      {0x206f, "\\u206f"},      {0x2070, nullptr},
      {0xfefe, nullptr},        {0xfeff, "\\ufeff"},      {0xfff8, nullptr},
      {0xfff9, "\\ufff9"},      {0xfffb, "\\ufffb"},      {0xfffc, nullptr},
      {0x110bd, "\\U000110bd"}, {0x110cd, "\\U000110cd"}, {0x1342f, nullptr},
      {0x13430, "\\U00013430"}, {0x1343f, "\\U0001343f"}, {0x1bca0, "\\U0001bca0"},
      {0x1bca3, "\\U0001bca3"}, {0x1d172, nullptr},       {0x1d173, "\\U0001d173"},
      {0x1d17a, "\\U0001d17a"}, {0x1d17b, nullptr},       {0xe0000, nullptr},
      {0xe0001, "\\U000e0001"}, {0xe0002, nullptr},       {0xe001f, nullptr},
      {0xe0020, "\\U000e0020"}, {0xe007f, "\\U000e007f"}, {0xe0080, nullptr},
  };
  for (const CodePointCase& test : cases) {
    SCOPED_TRACE(testing::Message()
                 << "U+" << std::hex << static_cast<std::uint32_t>(test.CodePoint));
    // Built by append: g++ 12 at -O3 warns wrongly of overlap on a literal plus a temporary.
    const std::string text = std::string("a").append(utf8(test.CodePoint)).append("b");
    const std::string shown =
        test.Shown == nullptr ? text : std::string("a").append(test.Shown).append("b");
    EXPECT_EQ(EscapeName(text), shown);
    // Without the option a longer text keeps them.
    EXPECT_EQ(EscapeControls(text, LineBreaks::kEscape), text);
    // Split anywhere, the pieces escape to the same text.
    for (std::size_t split = 0; split <= text.size(); ++split) {
      ControlEscaper escaper(LineBreaks::kEscape, FormatCharacters::kEscape);
      std::string output;
      escaper.Append(std::string_view(text).substr(0, split), output);
      escaper.Append(std::string_view(text).substr(split), output);
      escaper.Finish(output);
      EXPECT_EQ(output, shown) << "split at " << split;
    }
  }
}

TEST(EscapeName, StillEscapesControlsAndLeavesOtherBytes) {
  const std::array<std::array<std::string, 2>, 4> cases = {{
      // A name that would show as "reportexe.txt" read right to left after the override.
      {"report\xe2\x80\xaetxt.exe", "report\\u202etxt.exe"},
      {"a\nb\x1b]0;t\x07", "a\\x0ab\\x1b]0;t\\x07"},
      {"\xc2\x9b"
       "2J\x9b",
       "\\u009b2J\\x9b"},
      // A format character's sequence cut short is no character: its lead byte stays, its C1
      // byte is escaped as a lone byte.
      {"\xe2\x80 \xff", "\xe2\\x80 \xff"},
  }};
  for (const auto& [name, shown] : cases) EXPECT_EQ(EscapeName(name), shown) << name;
}

// The words of failures the end-to-end tests cannot bring about (a broken random source or
// cipher), and the rules every kind follows: received text is escaped, a failure after progress
// output begins on a line of its own, and only a broken platform's message goes to standard error.
TEST(ConsoleError, WordsTheFactsOfEachFailure) {
  struct FailureCase {
    Failure Failed;
    ErrorKind Kind;
    std::string Message;
  };
  const FailureCase cases[] = {
      {{.Kind = FailureKind::kKeyNotMade, .Cause = "no entropy", .Before = Preceding::kProgress},
       ErrorKind::kInternal,
       "\nError: cannot make a drop key: no entropy\n"},
      {{.Kind = FailureKind::kVerifierNotMade, .Cause = "x", .Before = Preceding::kProgress},
       ErrorKind::kInternal,
       "\nError: cannot derive the take token: x\n"},
      {{.Kind = FailureKind::kFileNotSealed, .Cause = "cipher setup failed"},
       ErrorKind::kInternal,
       "Error: cannot seal the file: cipher setup failed\n"},
      // A sealer that fails mid-upload is shown as it said, without a line break of its own.
      {{.Kind = FailureKind::kSealerFailed,
        .Cause = "cipher setup failed",
        .Before = Preceding::kProgress},
       ErrorKind::kCrypto,
       "\ncipher setup failed"},
      {{.Kind = FailureKind::kFileTooLarge},
       ErrorKind::kTooLarge,
       "Error: File exceeds 10MB limit.\n"},
      {{.Kind = FailureKind::kFileTooLarge, .Before = Preceding::kProgress},
       ErrorKind::kTooLarge,
       "\nError: File exceeds 10MB limit.\n"},
      {{.Kind = FailureKind::kNameTooLong, .Size = 255},
       ErrorKind::kTooLarge,
       "Error: File name exceeds 255 bytes.\n"},
      {{.Kind = FailureKind::kRefusedAsTooLarge,
        .Status = "413 Big\x1b[2J",
        .Size = 90,
        .ServerLimit = "80\r\nX: y",
        .Before = Preceding::kProgress},
       ErrorKind::kIo,
       "\nServer Error: 413 Big\\x1b[2J\nThe sealed drop is 90 bytes; this server takes at most "
       "80\\x0d\\x0aX: y bytes.\n"},
      {{.Kind = FailureKind::kRefusedAsTooLarge, .Status = "413 Big", .Size = 90},
       ErrorKind::kIo,
       "Server Error: 413 Big\nThe sealed drop is 90 bytes.\n"},
      {{.Kind = FailureKind::kNoReply, .Cause = "Get \"u\": reset\n"},
       ErrorKind::kIo,
       "Connection error: Get \"u\": reset\\x0a\n"},
      {{.Kind = FailureKind::kServerFailed, .Status = "503 \x07"},
       ErrorKind::kUnavailable,
       "Error: The server failed (503 \\x07); the drop may still be there. Try again later.\n"},
      // The cause may name the received file, so its format characters are escaped too.
      {{.Kind = FailureKind::kNotSaved,
        .Cause = "open downloaded_a\xe2\x80\xaetxt: No space left",
        .Before = Preceding::kProgress},
       ErrorKind::kIo,
       "\nError: The drop was taken and could not be saved: open downloaded_a\\u202etxt: No space "
       "left\n"},
  };
  for (const FailureCase& test : cases) {
    SCOPED_TRACE(test.Message);
    Error error = ConsoleError(test.Failed);
    EXPECT_EQ(error.Kind, test.Kind);
    EXPECT_EQ(error.Message, test.Message);
  }
}

}  // namespace
}  // namespace glimra::client
