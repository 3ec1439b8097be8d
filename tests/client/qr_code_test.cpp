/*
 * Checks QR codes drawn as text by reading them back with zbarimg. A drawing is parsed from its
 * half blocks into light and dark modules, written out as a greyscale image and decoded, and the
 * result is compared with the text that went in. The same path checks the output of a real send
 * command run against a test daemon. The tests that need zbarimg are skipped when none is
 * configured.
 */
#include "client/qr_code.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "client/exchange_support.hpp"
#include "test_support/daemon.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::client {
namespace {

// Each glyph takes several bytes in UTF-8, so the parser strips its size() and not one character.
constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kFullBlock = "\u2588";

// The modules a drawing shows, row by row (true: light), read back from its half blocks; empty
// when a line holds anything else or the lines differ in width.
std::vector<std::vector<bool>> modulesOf(std::string_view drawing) {
  std::vector<std::vector<bool>> rows;
  while (!drawing.empty()) {
    std::size_t end = drawing.find('\n');
    // Each line must end in a newline, the last one included.
    if (end == std::string_view::npos) return {};
    std::string_view line = drawing.substr(0, end);
    drawing.remove_prefix(end + 1);
    std::vector<bool> upper, lower;
    while (!line.empty()) {
      // One character holds two modules, one above the other. What is inked counts as light and a
      // space as two dark ones, so each text line yields two rows.
      bool top = false, bottom = false;
      if (line.starts_with(' ')) {
        line.remove_prefix(1);
      } else if (line.starts_with(kFullBlock)) {
        top = bottom = true;
        line.remove_prefix(kFullBlock.size());
      } else if (line.starts_with(kUpperHalf)) {
        top = true;
        line.remove_prefix(kUpperHalf.size());
      } else if (line.starts_with(kLowerHalf)) {
        bottom = true;
        line.remove_prefix(kLowerHalf.size());
      } else {
        return {};
      }
      upper.push_back(top);
      lower.push_back(bottom);
    }
    if (!rows.empty() && upper.size() != rows.front().size()) return {};
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

// What a QR reader makes of a drawing: zbarimg's reading of it as an image, four pixels a module;
// empty when it finds no code.
std::string decoded(std::string_view drawing) {
  std::vector<std::vector<bool>> rows = modulesOf(drawing);
  if (rows.empty()) return {};
  TempDir scratch;
  const std::string image = scratch.path() + "/code.pgm";
  constexpr std::size_t kScale = 4;
  {
    // The inner block closes the stream, so the whole image is on disk before zbarimg opens it.
    std::ofstream out(image, std::ios::binary);
    // A binary PGM header gives width, height and the largest grey value, then one byte follows
    // per pixel. A row of 29 modules becomes 116 pixels wide.
    out << "P5\n" << rows.front().size() * kScale << ' ' << rows.size() * kScale << "\n255\n";
    for (const std::vector<bool>& row : rows) {
      std::string pixels;
      for (bool light : row) pixels.append(kScale, light ? '\xff' : '\0');
      for (std::size_t i = 0; i < kScale; ++i) out << pixels;
    }
  }
  // With --raw the output is the bare text, without the code type in front.
  ProcessOutput read = RunProcess({GLIMRA_ZBARIMG, "--raw", "-q", image}, scratch.path());
  if (read.ExitStatus != 0) return {};
  std::string text = read.Stdout;
  // zbarimg ends its output with a newline that is not part of the code; only that one is removed.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

bool haveZbar() { return std::string_view(GLIMRA_ZBARIMG).size() > 0; }

TEST(QrCodeText, DrawsACodeThatReadsBackAsItsText) {
  if (!haveZbar()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  const std::string link =
      "http://localhost:8080/#id=0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001&key="
      "c2VjcmV0LWtleS1vZi10aGlydHktdHdvLWJ5dGVzISE=";
  const std::string cases[] = {"a", link, std::string(1000, 'x')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    Result<std::string> drawn = QrCodeText(text, QrColours::kTerminal);
    ASSERT_TRUE(drawn.ok()) << drawn.error().Message;
    // The quiet zone of four light modules all round: the first two lines are light throughout.
    std::vector<std::vector<bool>> rows = modulesOf(drawn.value());
    ASSERT_FALSE(rows.empty()) << drawn.value();
    // Four module rows are two text lines, as each line holds two.
    for (int row = 0; row < 4; ++row) {
      EXPECT_EQ(std::count(rows[row].begin(), rows[row].end(), false), 0) << "row " << row;
    }
    // A drawing that cannot be parsed or read decodes to an empty string, and since no case is
    // empty, such a failure cannot pass as a match.
    EXPECT_EQ(decoded(drawn.value()), text);
  }
}

// Forced colours must change nothing but the frame: bright white on black before each line, and a
// reset ahead of its newline so that the colours do not run on. The expected text is therefore
// built from the plain drawing.
TEST(QrCodeText, ForcedColoursFrameEachLineAndTooLongATextIsRefused) {
  Result<std::string> plain = QrCodeText("glimra", QrColours::kTerminal);
  Result<std::string> forced = QrCodeText("glimra", QrColours::kForced);
  ASSERT_TRUE(plain.ok() && forced.ok());
  std::string framed;
  std::string_view lines = plain.value();
  while (!lines.empty()) {
    std::size_t end = lines.find('\n');
    framed.append("\x1b[97;40m").append(lines.substr(0, end)).append("\x1b[0m\n");
    lines.remove_prefix(end + 1);
  }
  EXPECT_EQ(forced.value(), framed);

  // The largest code holds 2953 bytes at this level of error correction.
  Result<std::string> too_long = QrCodeText(std::string(2954, 'x'), QrColours::kTerminal);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Kind, ErrorKind::kInvalidInput);
  // One byte less than the refused text still fits, which pins the limit from both sides.
  EXPECT_TRUE(QrCodeText(std::string(2953, 'x'), QrColours::kTerminal).ok());
}

// send -qr draws the page's link after the command when the daemon serves the page, and says in
// one line that there is none otherwise; the drop is made either way.
TEST(SendQrCode, DrawsTheLinkOnlyWhenTheDaemonServesThePage) {
  if (!haveZbar()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  struct Case {
    const char* Name;
    bool Page;
    std::vector<std::string> Flags;
  };
  const Case cases[] = {
      {"page on, -qr", true, {"-qr"}},
      {"page on, -qr and -link", true, {"-qr", "-link"}},
      {"page off, -qr", false, {"-qr"}},
      {"page off, -qr and -link", false, {"-link", "-qr"}},
  };
  TempDir sender;
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // command reads it. Commands run in this directory, which is why the bare name a.txt finds it.
  std::ofstream(sender.path() + "/a.txt") << "abc";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    // The extra setting is appended as text, comma first, so it relies on the shipped settings
    // ending where another member may follow.
    TestDaemon daemon(ShippedSettings() + (test.Page ? R"(, "web": true)" : ""));
    ASSERT_TRUE(daemon.Ready());
    std::vector<std::string> command = {GlimraBinary(), "send", "-file", "a.txt", "-host",
                                        daemon.BaseUrl()};
    command.insert(command.end(), test.Flags.begin(), test.Flags.end());
    ProcessOutput sent = RunProcess(command, sender.path(), kClientTimeout);
    ASSERT_EQ(sent.ExitStatus, 0) << sent.Stdout;
    std::optional<SentDrop> drop = ParseSentDrop(sent.Stdout);
    ASSERT_TRUE(drop.has_value()) << sent.Stdout;
    const std::string transcript = CollapseBars(sent.Stdout);
    // Everything up to here must be the usual transcript of a send, so `rest` holds only what the
    // flags added.
    const std::string before = SendTranscript("a.txt", *drop);
    ASSERT_TRUE(transcript.starts_with(before)) << transcript;
    std::string rest = transcript.substr(before.size());
    // Works because each case has either -qr alone or both flags; a case with another flag would
    // need a different test.
    const bool link = test.Flags.size() == 2;
    if (!test.Page) {
      // With both flags a single message appears, the one about the link. The comparison is exact,
      // so a second message would fail it.
      EXPECT_EQ(rest, link ? "\nNo browser link: this daemon does not serve the web page.\n"
                           : "\nNo QR code: this daemon does not serve the web page.\n");
      continue;
    }
    const std::string page_link = daemon.BaseUrl() + "/#id=" + drop->Id + "&key=" + drop->Key;
    if (link) {
      const std::string link_lines = "\nOr open in a browser:\n" + page_link + "\n";
      ASSERT_TRUE(rest.starts_with(link_lines)) << rest;
      rest.erase(0, link_lines.size());
    }
    const std::string heading = "\nOr scan with a phone:\n";
    ASSERT_TRUE(rest.starts_with(heading)) << rest;
    // Nothing may follow the drawing, since any other text would make it unreadable to the parser.
    EXPECT_EQ(decoded(rest.substr(heading.size())), page_link);
  }
}

}  // namespace
}  // namespace glimra::client
