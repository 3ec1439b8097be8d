/*
 * Pins the command line's behaviour at two levels. The lower level calls FindMode, UsageText and
 * RunMode inside the test process, using a fake mode whose outcomes each test sets beforehand, and
 * looks at the exit status and at which stream received the text. The upper level starts the real
 * binary and compares its status and output with literal texts. Both levels share the expected
 * usage strings, so a change to an option's name, default or help text has to be made here as
 * well.
 */
#include "cli/modes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/version.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::cli {
namespace {

// Compared as a whole with the binary's standard output, so spacing, line order and the final
// newline all count.
const std::string kHelpText =
    "Glimra - Zero Knowledge Dead Drop\n"
    "Usage:\n"
    "  glimra server [-config path/to/glimra.json]\n"
    "  glimra send -file <path> [-host http://...] [-link] [-expires <duration>]\n"
    "  glimra get -id <ID> -key <KEY> [-host http://...]\n"
    "  glimra delete -id <ID> -key <KEY> [-host http://...]\n"
    "  glimra get -link <URL> [-o <path>|-]\n"
    "  glimra send -file - [-name <name>] [-host http://...]\n";

// An option takes two lines: its name after two spaces, then its description after four spaces and
// a tab. The default stands quoted in parentheses at the end.
const std::string kServerUsage =
    "Usage of server:\n"
    "  -config string\n"
    "    \tPath to configuration file (default \"glimra.json\")\n";

// Options are listed by name, not by importance, and -passphrase precedes -passphrase-file because
// a prefix sorts first. The word "string" follows options that take a value; -json, -link,
// -passphrase and -qr are flags and show none.
const std::string kSendUsage =
    "Usage of send:\n"
    "  -expires string\n"
    "    \tKeep the drop at most this long, e.g. 1h or 30m (the server's retention if shorter)\n"
    "  -file string\n"
    "    \tFile path to send (\"-\" reads standard input)\n"
    "  -host string\n"
    "    \tGlimra Server URL (default \"http://localhost:8080\")\n"
    "  -json\n"
    "    \tPrint the drop as one JSON object; messages go to standard error\n"
    "  -link\n"
    "    \tAlso print a link that opens the drop in a browser\n"
    "  -name string\n"
    "    \tName the drop carries instead of the file's (stdin.txt for standard input)\n"
    "  -passphrase\n"
    "    \tAlso lock the drop with a passphrase, asked twice on the terminal\n"
    "  -passphrase-file string\n"
    "    \tAlso lock the drop with the passphrase on the first line of this file (\"-\" reads "
    "standard input)\n"
    "  -qr\n"
    "    \tAlso draw the browser link as a QR code for a phone\n";

// There is no -link here, unlike for get; RejectedOptionExitsTwo relies on that difference.
const std::string kDeleteUsage =
    "Usage of delete:\n"
    "  -host string\n"
    "    \tGlimra Server URL (default \"http://localhost:8080\")\n"
    "  -id string\n"
    "    \tFile ID\n"
    "  -key string\n"
    "    \tDecryption Key (\"-\" reads it from standard input)\n"
    "  -passphrase-file string\n"
    "    \tRead the passphrase a pass. key needs from the first line of this file (\"-\" reads "
    "standard input); asked on the terminal otherwise\n";

// Only -host shows a default in the generated form. The downloaded_<name> fallback of -o is part
// of its description, so it has to be kept in step by hand.
const std::string kGetUsage =
    "Usage of get:\n"
    "  -host string\n"
    "    \tGlimra Server URL (default \"http://localhost:8080\")\n"
    "  -id string\n"
    "    \tFile ID\n"
    "  -json\n"
    "    \tPrint where the file was saved, its name and size as one JSON object; messages go to "
    "standard error\n"
    "  -key string\n"
    "    \tDecryption Key (\"-\" reads it from standard input)\n"
    "  -link string\n"
    "    \tLink to the drop as send -link prints it, in place of -id, -key and -host (\"-\" reads "
    "it from standard input)\n"
    "  -o string\n"
    "    \tSave the file at this path instead of downloaded_<name> (\"-\" writes it to standard "
    "output)\n"
    "  -passphrase-file string\n"
    "    \tRead the passphrase a pass. key needs from the first line of this file (\"-\" reads "
    "standard input); asked on the terminal otherwise\n";

TEST(Modes, UsageTextsOfEveryMode) {
  struct UsageCase {
    std::string_view Mode;
    // A reference is enough, since the strings it is bound to live at namespace scope and outlast
    // the table.
    const std::string& Usage;
  };
  const UsageCase cases[] = {
      {"server", kServerUsage},
      {"send", kSendUsage},
      {"get", kGetUsage},
      {"delete", kDeleteUsage},
  };
  for (const UsageCase& expected : cases) {
    SCOPED_TRACE(expected.Mode);
    const Mode* mode = FindMode(expected.Mode);
    // Must be an ASSERT: the next lines dereference the pointer, and a missing mode would
    // otherwise crash the test program instead of failing one test.
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->Name, expected.Mode);
    EXPECT_EQ(UsageText(mode->Options), expected.Usage);
  }
}

TEST(Modes, NamesMatchExactly) {
  // Each name is a near miss of a different kind: other capitals, a help word, nothing at all, a
  // trailing space, and a prefix of "send". Neither trimming nor abbreviation may make one of them
  // match.
  for (std::string_view name : {"SEND", "Server", "Get", "help", "-h", "", "send ", "sen"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindMode(name), nullptr);
  }
}

// A mode whose check and operation are driven by the test, to pin how RunMode turns each outcome
// into messages and an exit status.
struct FakeMode {
  // The state is static because the functions handed to a Mode are static members, with no object
  // to carry it. It therefore outlives a single test, and SetUp has to reset it. A
  // default-constructed result means success.
  static inline Result<void> UsageResult;
  static inline Result<void> CheckResult;
  static inline Result<void> OperationResult;
  static inline std::string SeenName;
  static inline int Operations = 0;

  static Result<void> Usage(const OptionValues&) { return UsageResult; }
  static Result<void> Check(const OptionValues&) { return CheckResult; }
  static Result<void> Operation(const OptionValues& values) {
    // Counted before the result is returned, so an operation that fails is counted too. A count of
    // 0 thus proves that RunMode never got this far.
    ++Operations;
    SeenName = values.Get("name");
    return OperationResult;
  }
};

// The default differs from the "x" and "-" that the tests pass, so a value seen by the operation
// can be told from one that was never parsed.
constexpr std::array kFakeOptions = {OptionDefinition{"name", "default", "A name"}};

class RunModeTest : public testing::Test {
 protected:
  // Clears what an earlier test in the same process left in the static members; without this, a
  // failure set there would leak into the next test and make results depend on test order.
  void SetUp() override {
    FakeMode::UsageResult = {};
    FakeMode::CheckResult = {};
    FakeMode::OperationResult = {};
    FakeMode::SeenName.clear();
    FakeMode::Operations = 0;
  }

  // Runs `mode` with `arguments` and keeps what it wrote to each stream.
  int run(const Mode& mode, std::vector<std::string_view> arguments) {
    // Both captures start before RunMode and are ended right after it, before any expectation
    // runs. GoogleTest allows one capture per stream at a time, so one left open would break the
    // next call.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = RunMode(mode, arguments);
    // Overwritten by each call: a test that runs a mode several times has to check the streams
    // before the next run.
    stdout_ = testing::internal::GetCapturedStdout();
    stderr_ = testing::internal::GetCapturedStderr();
    return status;
  }

  // Reports failures as plain text for a person at a terminal, and has a check that runs before
  // the operation.
  const Mode console_{"fake",
                      {"fake", kFakeOptions},
                      FakeMode::Check,
                      FakeMode::Operation,
                      FailureReport::kConsole};
  // Has no check, so RunMode has to accept a null one and go straight to the operation. Its
  // failures are reported as log lines.
  const Mode logged_{
      "fake", {"fake", kFakeOptions}, nullptr, FakeMode::Operation, FailureReport::kLogLine};
  std::string stdout_;
  std::string stderr_;
};

// Success is silent: RunMode adds nothing of its own to either stream.
TEST_F(RunModeTest, SuccessPassesParsedValuesAndGivesZero) {
  EXPECT_EQ(run(console_, {"-name", "x"}), 0);
  EXPECT_EQ(FakeMode::Operations, 1);
  EXPECT_EQ(FakeMode::SeenName, "x");
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(stderr_, "");
}

TEST_F(RunModeTest, ParseOutcomesStopBeforeTheCheck) {
  // Makes a wrongly run check visible: it would give status 1 and print this text to standard
  // output, while the runs below expect 0 or 2 and an empty standard output.
  FakeMode::CheckResult = Error::InvalidInput("not reached\n");
  EXPECT_EQ(run(console_, {"-help"}), 0);
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(stderr_, UsageText(console_.Options));

  // "-nam" is a prefix of the defined "name", which shows that options cannot be abbreviated.
  EXPECT_EQ(run(console_, {"-nam", "x"}), 2);
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(stderr_, "flag provided but not defined: -nam\n" + UsageText(console_.Options));
  EXPECT_EQ(FakeMode::Operations, 0);
}

// Options that parse but cannot work together are refused as a rejected option is: the complaint
// and the usage on standard error, status 2, before the check and the operation.
TEST_F(RunModeTest, FailedUsageCheckIsRefusedWithTheUsage) {
  // The null in sixth place is the predicate that says whether standard output carries data; the
  // usage check comes after it.
  const Mode checked{"fake",
                     {"fake", kFakeOptions},
                     FakeMode::Check,
                     FakeMode::Operation,
                     FailureReport::kConsole,
                     nullptr,
                     FakeMode::Usage};
  // Both checks are set to fail, so the outcome shows their order: the usage check gives status 2
  // and its own text, where the ordinary check would give 1.
  FakeMode::UsageResult = Error::InvalidInput("flags -name - and -other - cannot both be -\n");
  FakeMode::CheckResult = Error::InvalidInput("Error: not reached\n");
  EXPECT_EQ(run(checked, {"-name", "-"}), 2);
  EXPECT_EQ(FakeMode::Operations, 0);
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(stderr_,
            "flags -name - and -other - cannot both be -\n" + UsageText(checked.Options));

  // The same arguments now succeed, which proves that the refusal above came from the usage check
  // and not from the parser.
  FakeMode::UsageResult = {};
  FakeMode::CheckResult = {};
  EXPECT_EQ(run(checked, {"-name", "-"}), 0);
  EXPECT_EQ(FakeMode::Operations, 1);
}

// A failed check gives status 1 and its message alone, without the usage that accompanies a status
// of 2.
TEST_F(RunModeTest, FailedCheckPrintsToStdoutAndSkipsTheOperation) {
  FakeMode::CheckResult = Error::InvalidInput("Error: -name is wrong\n");
  EXPECT_EQ(run(console_, {}), 1);
  EXPECT_EQ(FakeMode::Operations, 0);
  EXPECT_EQ(stdout_, "Error: -name is wrong\n");
  EXPECT_EQ(stderr_, "");
}

TEST_F(RunModeTest, ConsoleFailuresGoToStdoutButInternalOnesToStderr) {
  // The message spans two lines and ends in its own newline; console reporting must pass it
  // through unchanged.
  FakeMode::OperationResult = Error::Io("first line\nsecond line\n");
  EXPECT_EQ(run(console_, {}), 1);
  EXPECT_EQ(stdout_, "first line\nsecond line\n");
  EXPECT_EQ(stderr_, "");

  // The mode is the same as above and only the kind of error differs, so the kind decides the
  // stream here. The status stays 1.
  FakeMode::OperationResult = Error::Internal("random source failed\n");
  EXPECT_EQ(run(console_, {}), 1);
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(stderr_, "random source failed\n");
}

// A mode whose standard output carries data when its option says so: the check's message and a
// console failure then go to standard error, and standard output stays empty.
TEST_F(RunModeTest, MessagesMoveToStderrWhenStdoutCarriesData) {
  // The predicate sees the parsed values, so the choice of stream is made anew for each command
  // line: "-name -" moves the messages, "-name x" does not.
  const Mode data{"fake",
                  {"fake", kFakeOptions},
                  FakeMode::Check,
                  FakeMode::Operation,
                  FailureReport::kConsole,
                  [](const OptionValues& values) { return values.Get("name") == "-"; }};
  FakeMode::CheckResult = Error::InvalidInput("Error: -name is wrong\n");
  EXPECT_EQ(run(data, {"-name", "-"}), 1);
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(stderr_, "Error: -name is wrong\n");

  // The check has to pass again, or the operation's failure set on the next line would never be
  // reached.
  FakeMode::CheckResult = {};
  FakeMode::OperationResult = Error::Io("Error: failed\n");
  EXPECT_EQ(run(data, {"-name", "-"}), 1);
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(stderr_, "Error: failed\n");

  // Without the option, as any console mode.
  EXPECT_EQ(run(data, {"-name", "x"}), 1);
  EXPECT_EQ(stdout_, "Error: failed\n");
  EXPECT_EQ(stderr_, "");
}

TEST_F(RunModeTest, LoggedFailuresBecomeOneDatedLine) {
  // Given without a trailing newline, unlike the console messages; the log line has to add exactly
  // one.
  FakeMode::OperationResult = Error::Io("listen tcp :8080: address already in use");
  EXPECT_EQ(run(logged_, {}), 1);
  EXPECT_EQ(stdout_, "");
  // "YYYY/MM/DD HH:MM:SS " in digits and separators, then the message and one newline.
  const std::string shape = "0000/00/00 00:00:00 ";
  const std::string message = "listen tcp :8080: address already in use\n";
  // Fixes the length at 20 bytes of timestamp plus 41 of message, 61 in all. It is an ASSERT
  // because the loop below indexes into the text and must not run past its end.
  ASSERT_EQ(stderr_.size(), shape.size() + message.size()) << stderr_;
  for (std::size_t index = 0; index < shape.size(); ++index) {
    const char seen = stderr_[index];
    // A '0' in the shape stands for any digit, and other characters must match exactly. Only the
    // form is checked, so the test does not depend on the clock.
    EXPECT_TRUE(shape[index] == '0' ? seen >= '0' && seen <= '9' : seen == shape[index])
        << "at " << index << " in " << stderr_;
  }
  EXPECT_EQ(stderr_.substr(shape.size()), message);
}

// The real binary, for the dispatch and the exit statuses. No case here reaches an operation.
class ProgramTest : public testing::Test {
 protected:
  // Takes the arguments by value, because the binary's path is inserted in front of them.
  ProcessOutput run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), GlimraBinary());
    return RunProcess(arguments, directory_.path());
  }

  // GoogleTest builds a new fixture for each test, so each test gets its own directory, shared by
  // the runs within it.
  TempDir directory_;
};

TEST_F(ProgramTest, WithoutAModePrintsHelpAndFails) {
  // Help goes to standard output but the status is still 1, even for "help" and "--help": neither
  // names a mode. In the last case the unknown first word decides, and the options after it change
  // nothing.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"SEND"}, {"Server"}, {"help"}, {"-h"}, {""}, {"--help"}, {"upload", "-file", "x"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    // The empty command line has no first word to read, so it is handled apart. The quotes keep
    // the empty word visible in a failure message.
    SCOPED_TRACE(arguments.empty() ? "(none)" : "'" + arguments[0] + "'");
    ProcessOutput output = run(arguments);
    EXPECT_EQ(output.ExitStatus, 1);
    EXPECT_EQ(output.Stdout, kHelpText);
    EXPECT_EQ(output.Stderr, "");
  }
}

TEST_F(ProgramTest, VersionOptionPrintsTheVersionAndOnlyAsTheFirstWord) {
  // Three numbers with dots between them, as the build's project version is written.
  ASSERT_EQ(std::count(kVersion.begin(), kVersion.end(), '.'), 2) << kVersion;
  for (std::string spelling : {"-version", "--version"}) {
    SCOPED_TRACE(spelling);
    ProcessOutput output = run({spelling});
    EXPECT_EQ(output.ExitStatus, 0);
    EXPECT_EQ(output.Stdout, "glimra " + std::string(kVersion) + "\n");
    EXPECT_EQ(output.Stderr, "");
  }
  // Any other spelling is no mode, and a mode's parser knows no version option.
  for (std::string spelling : {"version", "-Version", "-v"}) {
    SCOPED_TRACE(spelling);
    ProcessOutput output = run({spelling});
    EXPECT_EQ(output.ExitStatus, 1);
    EXPECT_EQ(output.Stdout, kHelpText);
  }
  // After a mode's name the word belongs to that mode's parser, hence status 2 and the usage of
  // send rather than the version or the general help.
  ProcessOutput output = run({"send", "-version"});
  EXPECT_EQ(output.ExitStatus, 2);
  EXPECT_EQ(output.Stderr, "flag provided but not defined: -version\n" + kSendUsage);
}

// Requested usage goes to standard error although the status is 0, so standard output stays empty.
TEST_F(ProgramTest, ModeUsageOnRequestExitsZero) {
  ProcessOutput output = run({"get", "-h"});
  EXPECT_EQ(output.ExitStatus, 0);
  EXPECT_EQ(output.Stdout, "");
  EXPECT_EQ(output.Stderr, kGetUsage);

  output = run({"server", "--help"});
  EXPECT_EQ(output.ExitStatus, 0);
  EXPECT_EQ(output.Stderr, kServerUsage);
}

TEST_F(ProgramTest, RejectedOptionExitsTwo) {
  ProcessOutput output = run({"server", "-bogus"});
  EXPECT_EQ(output.ExitStatus, 2);
  EXPECT_EQ(output.Stdout, "");
  EXPECT_EQ(output.Stderr, "flag provided but not defined: -bogus\n" + kServerUsage);

  // The option is defined but is the last word, so its value is missing; the complaint differs
  // from that for an unknown option.
  output = run({"send", "-host"});
  EXPECT_EQ(output.ExitStatus, 2);
  EXPECT_EQ(output.Stderr, "flag needs an argument: -host\n" + kSendUsage);

  // Each option is valid alone. The pair is refused while the line is parsed, so the host in the
  // link need not exist.
  output = run({"get", "-link", "http://h/#id=x&key=y", "-host", "http://h"});
  EXPECT_EQ(output.ExitStatus, 2);
  EXPECT_EQ(output.Stdout, "");
  EXPECT_EQ(output.Stderr, "flags -link and -host cannot be used together\n" + kGetUsage);

  // delete takes no link.
  output = run({"delete", "-link", "http://h/#id=x&key=y"});
  EXPECT_EQ(output.ExitStatus, 2);
  EXPECT_EQ(output.Stderr, "flag provided but not defined: -link\n" + kDeleteUsage);
}

TEST_F(ProgramTest, ModeChecksReportMissingOptions) {
  struct CheckCase {
    std::vector<std::string> Arguments;
    std::string Message;
  };
  // An empty value counts as missing, so "-file=" is reported like no -file at all. A plain word
  // or "--" ends the options: in "send extra -file a.txt" the file is never seen, and in "get -id
  // x -- -key k" the key is not. These lines parse without error, hence status 1 and a message on
  // standard output instead of 2 and the usage.
  const CheckCase cases[] = {
      {{"send"}, "Error: -file is required\n"},
      {{"send", "-host", "http://example.invalid", "-file="}, "Error: -file is required\n"},
      {{"send", "extra", "-file", "a.txt"}, "Error: -file is required\n"},
      {{"get", "-id", "x"}, "Error: -id and -key are required\n"},
      {{"get", "-key", "k"}, "Error: -id and -key are required\n"},
      {{"get", "-id", "x", "--", "-key", "k"}, "Error: -id and -key are required\n"},
      {{"get", "-o", "out.txt"}, "Error: -id and -key are required\n"},
      {{"get", "-id", "x", "-key", "k", "-o="},
       "Error: -o takes a path, or - for standard output\n"},
      {{"delete", "-key", "k"}, "Error: -id and -key are required\n"},
  };
  for (const CheckCase& expected : cases) {
    // The second word tells the cases apart better than the mode does, but "send" alone has only
    // one.
    SCOPED_TRACE(expected.Arguments.size() > 1 ? expected.Arguments[1] : expected.Arguments[0]);
    ProcessOutput output = run(expected.Arguments);
    EXPECT_EQ(output.ExitStatus, 1);
    EXPECT_EQ(output.Stdout, expected.Message);
    EXPECT_EQ(output.Stderr, "");
  }
}

}  // namespace
}  // namespace glimra::cli
