#pragma once

#include <string>
#include <string_view>

#include "client/failure.hpp"
#include "common/result.hpp"

namespace glimra::client {

// Which control characters `EscapeControls` leaves as they are.
enum class LineBreaks {
  kEscape,  // None: the text must stay on one line (a name, an id).
  kKeep,    // Line feed and tab, so that a text of several lines reads as it was written.
};

// Whether `EscapeControls` also escapes the invisible Unicode format characters.
enum class FormatCharacters {
  kKeep,    // Kept: a longer text needs them (joiners in emoji, a byte order mark).
  kEscape,  // Escaped: a name must show every character it holds.
};

// Returns `text` safe to print on a terminal: every C0 control character, DEL and every C1
// control character (U+0080 to U+009F in UTF-8, or a lone byte 0x80 to 0x9F) is written as
// "\xHH" (C1 in UTF-8 as "\u00HH"), so that received bytes cannot move the cursor, set a window
// title or forge a line. With FormatCharacters::kEscape, every format character (general category
// Cf: soft hyphen, zero-width characters, bidirectional embeddings, overrides and isolates, the
// byte order mark, tags and the like) is written as "\uHHHH", or "\UHHHHHHHH" beyond U+FFFF, so
// that a name cannot hide part of itself or show its characters in another order. All other bytes
// stay as they are.
std::string EscapeControls(std::string_view text, LineBreaks line_breaks,
                           FormatCharacters format_characters = FormatCharacters::kKeep);

// Returns a received name (or a message that holds one) safe to print on one line:
// `EscapeControls` with line breaks and format characters escaped.
std::string EscapeName(std::string_view name);

// Escapes a text that arrives in pieces as `EscapeControls` escapes the whole. Non-copyable.
class ControlEscaper {
 public:
  explicit ControlEscaper(LineBreaks line_breaks,
                          FormatCharacters format_characters = FormatCharacters::kKeep)
      : line_breaks_(line_breaks), format_characters_(format_characters) {}
  ControlEscaper(const ControlEscaper&) = delete;
  ControlEscaper& operator=(const ControlEscaper&) = delete;

  // Appends the escaped form of `piece` to `output`; a UTF-8 sequence cut by the end of the piece
  // waits for the next one.
  void Append(std::string_view piece, std::string& output);

  // Appends what still waits.
  void Finish(std::string& output);

 private:
  // Escapes `text`; unless it is `complete`, a sequence cut at its end is kept in `waiting_`.
  void escape(std::string_view text, bool complete, std::string& output);

  LineBreaks line_breaks_;
  FormatCharacters format_characters_;
  std::string waiting_;  // At most three bytes of a sequence that the next piece may complete.
};

// Words `failure` for the console: the error's message is the whole text to print, line breaks
// included, and its kind is kInternal for a broken random source or cipher (printed to standard
// error) and the kind of the failure's cause otherwise (standard output). The one place where a
// client failure becomes words.
Error ConsoleError(const Failure& failure);

}  // namespace glimra::client
