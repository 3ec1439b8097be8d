/*
 * Pins the option parser that the modes share: how words become values, when parsing stops, what
 * is rejected and with which text, and how the usage is laid out. Most tests are tables of
 * argument lists run through ParseOptions, which reports one of three statuses, and the status
 * determines which other fields of the outcome are meaningful. The remaining tests exercise
 * OptionValues and UsageText directly. Complaints are compared word for word, as they are printed
 * to the user.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace glimra::cli {
namespace {

// One option has an empty default and the other a real one, so the tests can tell "left out" from
// "set to nothing" on host.
constexpr std::array kSendLikeOptions = {
    OptionDefinition{"file", "", "File path to send"},
    OptionDefinition{"host", "http://localhost:8080", "Glimra Server URL"},
};
constexpr OptionSet kSendLike{"send", kSendLikeOptions};
constexpr std::string_view kDefaultHost = "http://localhost:8080";

// Rows that are not expected to parse leave File and Host empty, because no values are compared
// for them. Complaint is written without the newline that ends the real one; the comparison adds
// it.
struct ParseCase {
  std::vector<std::string_view> Arguments;
  ParseStatus Status;
  std::string File;  // Expected values, checked when Status is kParsed.
  std::string Host;
  std::string Complaint;  // Expected error line, checked when Status is kRejected.
};

// Labels a failing row with its arguments. Quoting each word keeps empty ones visible: "-file"
// followed by an empty word gives [ '-file' '' ], and no arguments give [ ].
std::string describe(const std::vector<std::string_view>& arguments) {
  std::string text = "[";
  for (std::string_view argument : arguments) text += " '" + std::string(argument) + "'";
  return text + " ]";
}

TEST(ParseOptions, FollowsTheOptionConventions) {
  // Copied into a std::string because the rows store strings, and a string_view does not convert
  // to one implicitly.
  const std::string host(kDefaultHost);
  // The first "=" separates name from value, so "-file=a=b" gives "a=b" and "-file==b" gives "=b".
  // "-host=" replaces the default with an empty value. In "-file -- -host h" the "--" is consumed
  // as the file's value, so parsing goes on and host becomes "h". Complaints about unknown or
  // incomplete options show the name with one dash and without its value, so "--bogus=1" is
  // reported as -bogus, whereas a malformed word is quoted as it was typed.
  const ParseCase cases[] = {
      // Forms of an option and its value.
      {{}, ParseStatus::kParsed, "", host, ""},
      {{"-file", "a.txt"}, ParseStatus::kParsed, "a.txt", host, ""},
      {{"-file=a.txt"}, ParseStatus::kParsed, "a.txt", host, ""},
      {{"--file", "x"}, ParseStatus::kParsed, "x", host, ""},
      {{"--file=x", "-host", "h"}, ParseStatus::kParsed, "x", "h", ""},
      {{"-file=a=b"}, ParseStatus::kParsed, "a=b", host, ""},
      {{"-file==b"}, ParseStatus::kParsed, "=b", host, ""},
      {{"-host="}, ParseStatus::kParsed, "", "", ""},
      {{"-file", ""}, ParseStatus::kParsed, "", host, ""},
      // Without "=", the next word is the value whatever it looks like.
      {{"-file", "-host"}, ParseStatus::kParsed, "-host", host, ""},
      {{"-file", "-h"}, ParseStatus::kParsed, "-h", host, ""},
      {{"-file", "--", "-host", "h"}, ParseStatus::kParsed, "--", "h", ""},
      {{"-file", "---x"}, ParseStatus::kParsed, "---x", host, ""},
      // The last of repeated values counts.
      {{"-file", "a", "--file=b", "-file", "c"}, ParseStatus::kParsed, "c", host, ""},
      // Parsing stops at a non-option, a lone "-", an empty word, or after "--".
      {{"-file", "a.txt", "extra", "-host", "h"}, ParseStatus::kParsed, "a.txt", host, ""},
      {{"extra", "-file", "a.txt"}, ParseStatus::kParsed, "", host, ""},
      {{"-file", "a", "-", "-host", "h"}, ParseStatus::kParsed, "a", host, ""},
      {{"", "-file", "a"}, ParseStatus::kParsed, "", host, ""},
      {{"--", "-file", "a"}, ParseStatus::kParsed, "", host, ""},
      {{"-file", "a", "--", "-bogus"}, ParseStatus::kParsed, "a", host, ""},
      {{"-file", "a", "extra", "---bad", "-h"}, ParseStatus::kParsed, "a", host, ""},
      // Usage requests, however they are spelled and wherever they come before a stop.
      {{"-h"}, ParseStatus::kHelpRequested, "", "", ""},
      {{"-help"}, ParseStatus::kHelpRequested, "", "", ""},
      {{"--h"}, ParseStatus::kHelpRequested, "", "", ""},
      {{"--help"}, ParseStatus::kHelpRequested, "", "", ""},
      {{"-h=x"}, ParseStatus::kHelpRequested, "", "", ""},
      {{"--help=x"}, ParseStatus::kHelpRequested, "", "", ""},
      {{"-file", "a", "-h"}, ParseStatus::kHelpRequested, "", "", ""},
      {{"-h", "-bogus"}, ParseStatus::kHelpRequested, "", "", ""},
      {{"-H"}, ParseStatus::kRejected, "", "", "flag provided but not defined: -H"},
      {{"-bogus", "-h"}, ParseStatus::kRejected, "", "", "flag provided but not defined: -bogus"},
      // Options the set does not define.
      {{"-bogus"}, ParseStatus::kRejected, "", "", "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, ParseStatus::kRejected, "", "", "flag provided but not defined: -bogus"},
      {{"-File", "x"}, ParseStatus::kRejected, "", "", "flag provided but not defined: -File"},
      {{"-file", "a", "-x="}, ParseStatus::kRejected, "", "", "flag provided but not defined: -x"},
      // A value missing at the end.
      {{"-file"}, ParseStatus::kRejected, "", "", "flag needs an argument: -file"},
      {{"-file", "a", "--host"}, ParseStatus::kRejected, "", "", "flag needs an argument: -host"},
      // Malformed options.
      {{"---file", "x"}, ParseStatus::kRejected, "", "", "bad flag syntax: ---file"},
      {{"-=x"}, ParseStatus::kRejected, "", "", "bad flag syntax: -=x"},
      {{"-="}, ParseStatus::kRejected, "", "", "bad flag syntax: -="},
      {{"--=x"}, ParseStatus::kRejected, "", "", "bad flag syntax: --=x"},
      {{"---"}, ParseStatus::kRejected, "", "", "bad flag syntax: ---"},
      {{"-file", "a", "---=b"}, ParseStatus::kRejected, "", "", "bad flag syntax: ---=b"},
  };
  // Taken from UsageText itself, so this test only checks that the usage is attached; its layout
  // is pinned by the UsageText tests.
  const std::string usage = UsageText(kSendLike);
  for (const ParseCase& expected : cases) {
    SCOPED_TRACE(describe(expected.Arguments));
    ParseOutcome outcome = ParseOptions(kSendLike, expected.Arguments);
    // Stops the whole test at the first wrong status, as the fields compared below would mean
    // nothing; later rows are then not run.
    ASSERT_EQ(outcome.Status, expected.Status);
    switch (expected.Status) {
      // A parsed line must leave both texts empty, so neither may be filled in ahead of time.
      case ParseStatus::kParsed:
        EXPECT_EQ(outcome.Values.Get("file"), expected.File);
        EXPECT_EQ(outcome.Values.Get("host"), expected.Host);
        EXPECT_EQ(outcome.Complaint, "");
        EXPECT_EQ(outcome.Usage, "");
        break;
      // Help is not an error: the usage comes without a complaint.
      case ParseStatus::kHelpRequested:
        EXPECT_EQ(outcome.Complaint, "");
        EXPECT_EQ(outcome.Usage, usage);
        break;
      case ParseStatus::kRejected:
        EXPECT_EQ(outcome.Complaint, expected.Complaint + "\n");
        EXPECT_EQ(outcome.Usage, usage);
        break;
    }
  }
}

TEST(ParseOptions, EmptySetRejectsEveryOptionButHelp) {
  // Help works without being defined, so it belongs to the parser and not to the set. With nothing
  // to list, the usage is its heading alone.
  const OptionSet empty{"none", {}};
  ParseOutcome help = ParseOptions(empty, std::vector<std::string_view>{"--help"});
  EXPECT_EQ(help.Status, ParseStatus::kHelpRequested);
  EXPECT_EQ(help.Usage, "Usage of none:\n");

  ParseOutcome rejected = ParseOptions(empty, std::vector<std::string_view>{"-config", "x"});
  EXPECT_EQ(rejected.Status, ParseStatus::kRejected);
  EXPECT_EQ(rejected.Complaint, "flag provided but not defined: -config\n");
}

TEST(ParseOptions, AFlagTakesNoNextWordAndOnlyABooleanAfterEquals) {
  // A flag's default is the text "false", since values of either kind are kept as text.
  constexpr std::array kOptions = {
      OptionDefinition{"file", "", "File path to send"},
      OptionDefinition{"link", "false", "Print a link", OptionKind::kFlag},
  };
  const OptionSet set{"send", kOptions};
  struct FlagCase {
    std::vector<std::string_view> Arguments;
    ParseStatus Status;
    std::string Link;
    std::string File;
    std::string Complaint;
  };
  // In "-link false -file a" the parser stops at "false", so link is on and file keeps its empty
  // default. An accepted boolean is stored in one spelling: "F" and "0" become "false", "1" and
  // "True" become "true". "yes" and an empty value are refused, and the complaint quotes them.
  const FlagCase cases[] = {
      {{}, ParseStatus::kParsed, "false", "", ""},
      {{"-link"}, ParseStatus::kParsed, "true", "", ""},
      {{"--link", "-file", "a"}, ParseStatus::kParsed, "true", "a", ""},
      {{"-file", "a", "-link"}, ParseStatus::kParsed, "true", "a", ""},
      // The word after a flag is no value of it: here it ends the options.
      {{"-link", "false", "-file", "a"}, ParseStatus::kParsed, "true", "", ""},
      {{"-link=false"}, ParseStatus::kParsed, "false", "", ""},
      {{"-link", "-link=0"}, ParseStatus::kParsed, "false", "", ""},
      {{"-link=F"}, ParseStatus::kParsed, "false", "", ""},
      {{"-link=1"}, ParseStatus::kParsed, "true", "", ""},
      {{"-link=True"}, ParseStatus::kParsed, "true", "", ""},
      {{"-link=yes"},
       ParseStatus::kRejected,
       "",
       "",
       "invalid boolean value \"yes\" for -link: parse error"},
      {{"-link="},
       ParseStatus::kRejected,
       "",
       "",
       "invalid boolean value \"\" for -link: parse error"},
      // A text option still takes the next word, even one that names the flag.
      {{"-file", "-link"}, ParseStatus::kParsed, "false", "-link", ""},
  };
  for (const FlagCase& test : cases) {
    SCOPED_TRACE(describe(test.Arguments));
    ParseOutcome outcome = ParseOptions(set, test.Arguments);
    ASSERT_EQ(outcome.Status, test.Status);
    if (test.Status == ParseStatus::kParsed) {
      EXPECT_EQ(outcome.Values.Get("link"), test.Link);
      // IsOn has to agree with the stored text, which works because only "true" and "false" are
      // ever expected there.
      EXPECT_EQ(outcome.Values.IsOn("link"), test.Link == "true");
      EXPECT_EQ(outcome.Values.Get("file"), test.File);
    } else {
      EXPECT_EQ(outcome.Complaint, test.Complaint + "\n");
    }
  }
  // A flag is listed without the word "string", and its "false" default is not shown.
  EXPECT_EQ(UsageText(set),
            "Usage of send:\n"
            "  -file string\n"
            "    \tFile path to send\n"
            "  -link\n"
            "    \tPrint a link\n");
}

// An option that excludes others is rejected together with any of them, whatever the order, the
// spelling or the value (an empty one included); a default alone is no conflict.
TEST(ParseOptions, OptionsThatExcludeEachOtherAreRejectedTogether) {
  // The last field of link names the options it excludes, separated by spaces. Only link carries
  // such a list, yet the conflict must be found whichever of the two options comes first.
  constexpr std::array kOptions = {
      OptionDefinition{"id", "", "File ID"},
      OptionDefinition{"key", "", "Key"},
      OptionDefinition{"host", "http://localhost:8080", "Server"},
      OptionDefinition{"link", "", "Link", OptionKind::kText, "id key host"},
      OptionDefinition{"o", "", "Output"},
  };
  const OptionSet set{"get", kOptions};
  struct ConflictCase {
    std::vector<std::string_view> Arguments;
    std::string Complaint;  // Empty when the line is parsed.
  };
  // When several excluded options are given, the order of link's own list decides which one is
  // named: with -host before -key the complaint still names -key, because the list reads "id key
  // host". Giving -host its default value conflicts too, so what counts is that the option was
  // given, not that its value changed.
  const ConflictCase cases[] = {
      {{"-link", "L"}, ""},
      {{"-link", "L", "-o", "-"}, ""},
      {{"-id", "I", "-key", "K", "-host", "H"}, ""},
      {{"-link", "L", "-id", "I"}, "flags -link and -id cannot be used together"},
      {{"-key=K", "--link=L"}, "flags -link and -key cannot be used together"},
      {{"-link", "L", "-host", "http://localhost:8080"},
       "flags -link and -host cannot be used together"},
      {{"-link=", "-id="}, "flags -link and -id cannot be used together"},
      // The first excluded name given is named.
      {{"-host", "H", "-key", "K", "-link", "L"}, "flags -link and -key cannot be used together"},
      // Words after the end of the options do not count.
      {{"-link", "L", "--", "-id", "I"}, ""},
  };
  for (const ConflictCase& test : cases) {
    SCOPED_TRACE(describe(test.Arguments));
    ParseOutcome outcome = ParseOptions(set, test.Arguments);
    if (test.Complaint.empty()) {
      // Prints the complaint on failure, since an unexpected rejection is hard to understand from
      // the status alone.
      EXPECT_EQ(outcome.Status, ParseStatus::kParsed) << outcome.Complaint;
    } else {
      ASSERT_EQ(outcome.Status, ParseStatus::kRejected);
      EXPECT_EQ(outcome.Complaint, test.Complaint + "\n");
      EXPECT_EQ(outcome.Usage, UsageText(set));
    }
  }
  // A request for the usage wins over a conflict.
  std::vector<std::string_view> help = {"-link", "L", "-id", "I", "-h"};
  // The -h comes after both conflicting options, so a conflict may not be reported as soon as the
  // second one is read; the rest of the line has to be looked at first.
  EXPECT_EQ(ParseOptions(set, help).Status, ParseStatus::kHelpRequested);
}

TEST(OptionValues, StartFromDefaultsAndKnowOnlyTheSetsNames) {
  OptionValues values(kSendLike);
  EXPECT_EQ(values.Get("file"), "");
  EXPECT_EQ(values.Get("host"), kDefaultHost);
  // Get already returns the default here, so only WasGiven can tell an untouched option from one
  // set to the same text.
  EXPECT_FALSE(values.WasGiven("host"));
  EXPECT_TRUE(values.Set("file", "a.txt"));
  EXPECT_EQ(values.Get("file"), "a.txt");
  EXPECT_TRUE(values.WasGiven("file"));
  EXPECT_FALSE(values.WasGiven("host"));
  // Setting an unknown name is refused and leaves no trace. Get answers with an empty string for
  // it, just as for a known option that is empty, so only the result of Set reveals the mistake.
  EXPECT_FALSE(values.Set("bogus", "x"));
  EXPECT_EQ(values.Get("bogus"), "");
  EXPECT_FALSE(values.WasGiven("bogus"));
}

TEST(UsageText, ListsOptionsInByteOrderOfName) {
  // Defined out of order, so the sorted output cannot be an accident. In bytes 'Z' (0x5A) comes
  // before 'h' (0x68) and 'z' (0x7A), and "host" comes before "hostname" because it is a prefix of
  // it.
  constexpr std::array kOptions = {
      OptionDefinition{"zeta", "", "Last"},
      OptionDefinition{"hostname", "", "After host"},
      OptionDefinition{"host", "h", "Before hostname"},
      OptionDefinition{"Zeta", "", "Capitals sort first"},
  };
  // Only host has a default to show; an empty one is left out together with its parentheses.
  EXPECT_EQ(UsageText({"sorted", kOptions}),
            "Usage of sorted:\n"
            "  -Zeta string\n"
            "    \tCapitals sort first\n"
            "  -host string\n"
            "    \tBefore hostname (default \"h\")\n"
            "  -hostname string\n"
            "    \tAfter host\n"
            "  -zeta string\n"
            "    \tLast\n");
}

TEST(UsageText, QuotesDefaultsWithBackslashEscapes) {
  struct QuoteCase {
    std::string_view Default;
    std::string Shown;
  };
  // Quotes, backslashes and the control characters with a short escape use that escape. Other
  // control bytes, 0x7f included, become \x and two lowercase hex digits. The two UTF-8 bytes of
  // the accented letter pass through unchanged, so text beyond ASCII stays readable.
  const QuoteCase cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const QuoteCase& expected : cases) {
    SCOPED_TRACE(expected.Shown);
    // Built anew for each row because the default is part of the definition, and kept in a named
    // variable so that it is still alive while UsageText reads it.
    const std::array options = {OptionDefinition{"name", expected.Default, "Text"}};
    EXPECT_EQ(UsageText({"quoting", options}),
              "Usage of quoting:\n  -name string\n    \tText (default " + expected.Shown + ")\n");
  }
}

}  // namespace
}  // namespace glimra::cli
