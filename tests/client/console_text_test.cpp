#include "client/console_text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace glimra::client
