/*
 * Turns the program's arguments into one run of a mode and an exit status. Run finds a row of
 * kModes by the first word, and RunMode parses the remaining words against that row's options.
 * RunMode then goes through the row's function pointers in a fixed order: usage check, choice of
 * the message stream, check, operation. The operations rely on that order, since they do not test
 * again for options the checks require. A failure travels back as a Result, and the row decides
 * whether it ends up on the console or in the log.
 */
#include "cli/modes.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/passphrase_options.hpp"
#include "client/console_text.hpp"
#include "client/delete.hpp"
#include "client/drop_link.hpp"
#include "client/get.hpp"
#include "client/send.hpp"
#include "common/duration.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "server/daemon.hpp"

namespace glimra::cli {
namespace {

// Shared by the send, get and delete tables, so the three client modes fall back to the same
// server.
constexpr std::string_view kDefaultHost = "http://localhost:8080";

constexpr std::array kServerOptions = {
    OptionDefinition{"config", "glimra.json", "Path to configuration file"},
};

constexpr std::array kSendOptions = {
    OptionDefinition{"file", "", "File path to send (\"-\" reads standard input)"},
    OptionDefinition{"host", kDefaultHost, "Glimra Server URL"},
    OptionDefinition{"link", "false", "Also print a link that opens the drop in a browser",
                     OptionKind::kFlag},
    OptionDefinition{"expires", "",
                     "Keep the drop at most this long, e.g. 1h or 30m (the server's retention "
                     "if shorter)"},
    OptionDefinition{"qr", "false", "Also draw the browser link as a QR code for a phone",
                     OptionKind::kFlag},
    OptionDefinition{"json", "false",
                     "Print the drop as one JSON object; messages go to standard error",
                     OptionKind::kFlag},
    OptionDefinition{"name", "",
                     "Name the drop carries instead of the file's (stdin.txt for standard input)"},
    OptionDefinition{"passphrase", "false",
                     "Also lock the drop with a passphrase, asked twice on the terminal",
                     OptionKind::kFlag, "passphrase-file"},
    OptionDefinition{"passphrase-file", "",
                     "Also lock the drop with the passphrase on the first line of this file "
                     "(\"-\" reads standard input)"},
};

constexpr std::array kGetOptions = {
    OptionDefinition{"id", "", "File ID"},
    OptionDefinition{"key", "", "Decryption Key (\"-\" reads it from standard input)"},
    OptionDefinition{"host", kDefaultHost, "Glimra Server URL"},
    OptionDefinition{"link", "",
                     "Link to the drop as send -link prints it, in place of -id, -key and -host "
                     "(\"-\" reads it from standard input)",
                     OptionKind::kText, "id key host"},
    OptionDefinition{"o", "",
                     "Save the file at this path instead of downloaded_<name> (\"-\" writes it to "
                     "standard output)"},
    OptionDefinition{"json", "false",
                     "Print where the file was saved, its name and size as one JSON object; "
                     "messages go to standard error",
                     OptionKind::kFlag},
    OptionDefinition{"passphrase-file", "",
                     "Read the passphrase a pass. key needs from the first line of this file "
                     "(\"-\" reads standard input); asked on the terminal otherwise"},
};

constexpr std::array kDeleteOptions = {
    OptionDefinition{"id", "", "File ID"},
    OptionDefinition{"key", "", "Decryption Key (\"-\" reads it from standard input)"},
    OptionDefinition{"host", kDefaultHost, "Glimra Server URL"},
    OptionDefinition{"passphrase-file", "",
                     "Read the passphrase a pass. key needs from the first line of this file "
                     "(\"-\" reads standard input); asked on the terminal otherwise"},
};

Result<void> startServer(const OptionValues& values) { return server::Start(values.Get("config")); }

// Runs before sendFile, so a missing file or a bad duration is refused before a passphrase is
// asked for or the client is called.
Result<void> checkSend(const OptionValues& values) {
  if (values.Get("file").empty()) return Error::InvalidInput("Error: -file is required\n");
  if (Result<void> checked = CheckPassphraseFile(values); !checked) return checked;
  if (const std::string& expires = values.Get("expires"); !expires.empty()) {
    Result<std::chrono::nanoseconds> lifetime = ParseDuration(expires);
    // ok() comes first because value() may only be read on success. A duration that parses to zero
    // or less is refused with the same message as one that does not parse.
    if (!lifetime.ok() || lifetime.value() <= std::chrono::nanoseconds::zero()) {
      return Error::InvalidInput(
          "Error: -expires takes a duration above zero, such as 90m, 2h or 1h30m\n");
    }
  }
  return {};
}

// The outcome of a client mode as RunMode reports it: its failure worded for the console.
Result<void> worded(const client::Outcome& outcome) {
  // The test reads the opposite way to a Result: an Outcome that holds something holds a failure,
  // and an empty one means success.
  if (!outcome) return {};
  return client::ConsoleError(*outcome);
}

Result<void> sendFile(const OptionValues& values) {
  // Stays empty unless -name was given, so the client can tell an omitted name from one given as
  // empty text.
  std::optional<std::string> name;
  if (values.WasGiven("name")) name = values.Get("name");
  // Declared in this scope so that it outlives the Send call, which is handed passphrase.Text().
  client::PassphraseText passphrase;
  if (Result<void> read = ReadNewPassphrase(values, passphrase); !read) return read;
  // Send gets -expires as the text the user typed; the duration parsed in checkSend served only to
  // validate it.
  return worded(client::Send(
      values.Get("host"), values.Get("file"),
      {.Link = values.IsOn("link") ? client::DropLink::kPrint : client::DropLink::kOmit,
       .QrCode = values.IsOn("qr") ? client::DropQrCode::kDraw : client::DropQrCode::kOmit,
       .Report = values.IsOn("json") ? client::SendReport::kJson : client::SendReport::kConsole,
       .ExpireAfter = values.Get("expires"),
       .ChosenName = name,
       .Passphrase = passphrase.Text()}));
}

bool sendsJson(const OptionValues& values) { return values.IsOn("json"); }

Result<void> checkIdAndKey(const OptionValues& values) {
  if (values.Get("id").empty() || values.Get("key").empty()) {
    return Error::InvalidInput("Error: -id and -key are required\n");
  }
  return {};
}

Result<void> checkGet(const OptionValues& values) {
  // With -link, the id and key come out of the link in getFile, so requiring the separate options
  // here would refuse a valid command line.
  if (!values.WasGiven("link")) {
    if (Result<void> checked = checkIdAndKey(values); !checked) return checked;
  }
  if (Result<void> checked = CheckPassphraseFile(values); !checked) return checked;
  // WasGiven is needed because an omitted -o is allowed and also reads as empty text; only an
  // explicitly empty path is an error.
  if (values.WasGiven("o") && values.Get("o").empty()) {
    return Error::InvalidInput("Error: -o takes a path, or - for standard output\n");
  }
  // The JSON report and the file's bytes would be mixed in one stream, and a reader could not
  // separate them.
  if (values.IsOn("json") && values.Get("o") == client::kStandardOutputPath) {
    return Error::InvalidInput("Error: -json and -o - cannot both write to standard output\n");
  }
  return {};
}

// RunMode calls this before checkGet, so it also has to answer for combinations that checkGet
// refuses. With both -json and -o - it returns true, and the refusal itself goes to standard
// error.
bool getWritesToStandardOutput(const OptionValues& values) {
  return values.Get("o") == client::kStandardOutputPath || values.IsOn("json");
}

// The value of the option `name`, or the line read from standard input when it is "-"; nothing
// when the line read is longer than any key or link.
std::optional<std::string> valueOrInputLine(const OptionValues& values, std::string_view name) {
  std::string value = values.Get(name);
  if (value == client::kKeyFromInput) {
    // Any failure of the read becomes an empty optional; the caller words it, as an invalid link
    // in getFile or an invalid key where keyText is used.
    Result<std::string> line = client::ReadKeyLine(stdin);
    if (!line.ok()) return std::nullopt;
    value = std::move(line).value();
  }
  return value;
}

// The key text given with -key, or read from standard input when it is "-".
std::optional<std::string> keyText(const OptionValues& values) {
  return valueOrInputLine(values, "key");
}

// Runs in one of two ways: with -link, host, id and key all come from the parsed link and the
// separate options are not looked at; otherwise they come from -host, -id and -key. Both ways end
// in the same client::Get call.
Result<void> getFile(const OptionValues& values) {
  const client::Destination destination = client::DestinationOf(values.Get("o"));
  const client::GetReport report =
      values.IsOn("json") ? client::GetReport::kJson : client::GetReport::kConsole;
  if (values.WasGiven("link")) {
    // The link is read here, its fragment never leaves the process: only the host and the id
    // reach the daemon.
    std::optional<std::string> link = valueOrInputLine(values, "link");
    if (!link) {
      return worded(client::Failure{.Kind = client::FailureKind::kLinkInvalid,
                                    .Cause = "it is longer than any link"});
    }
    Result<client::DropLinkParts> parts = client::ParseDropLink(*link);
    if (!parts.ok()) {
      return worded(client::Failure{.Kind = client::FailureKind::kLinkInvalid,
                                    .Cause = parts.error().Message});
    }
    client::PassphraseText passphrase;
    // Has to follow the parsing of the link, because the key text inside it is what
    // ReadPassphraseFor is asked about.
    if (Result<void> had = ReadPassphraseFor(parts.value().KeyText, values, passphrase); !had) {
      return had;
    }
    return worded(client::Get(parts.value().Host, parts.value().Id, parts.value().KeyText,
                              destination, report, passphrase.Text()));
  }
  std::optional<std::string> key = keyText(values);
  if (!key) return worded(client::Failure{.Kind = client::FailureKind::kKeyInvalid});
  client::PassphraseText passphrase;
  // The key is read first, since the passphrase step takes its text. An error here returns as it
  // is, without passing through worded.
  if (Result<void> had = ReadPassphraseFor(*key, values, passphrase); !had) return had;
  return worded(client::Get(values.Get("host"), values.Get("id"), *key, destination, report,
                            passphrase.Text()));
}

// Shares the id and key rule with get, but without exception, as delete has no -link option.
Result<void> checkDelete(const OptionValues& values) {
  if (Result<void> checked = checkIdAndKey(values); !checked) return checked;
  return CheckPassphraseFile(values);
}

Result<void> deleteDrop(const OptionValues& values) {
  std::optional<std::string> key = keyText(values);
  if (!key) return worded(client::Failure{.Kind = client::FailureKind::kKeyInvalid});
  client::PassphraseText passphrase;
  if (Result<void> had = ReadPassphraseFor(*key, values, passphrase); !had) return had;
  return worded(client::Delete(values.Get("host"), values.Get("id"), *key, passphrase.Text()));
}

// Fields are filled by position, so their order must match Mode. The server row stops after its
// report kind, which leaves its last two pointers at their null defaults; RunMode tests each
// optional pointer before calling it. FindMode returns addresses inside this array, which stay
// valid because it lives as long as the program.
const std::array kModes = {
    Mode{"server", {"server", kServerOptions}, nullptr, startServer, FailureReport::kLogLine},
    Mode{"send",
         {"send", kSendOptions},
         checkSend,
         sendFile,
         FailureReport::kConsole,
         sendsJson,
         SendUsage},
    Mode{"get",
         {"get", kGetOptions},
         checkGet,
         getFile,
         FailureReport::kConsole,
         getWritesToStandardOutput,
         GetUsage},
    Mode{"delete",
         {"delete", kDeleteOptions},
         checkDelete,
         deleteDrop,
         FailureReport::kConsole,
         nullptr,
         DeleteUsage},
};

// Writes by length because a string_view need not end in a zero byte, which fputs would require.
void writeText(std::FILE* stream, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stream);
}

void printHelp() {
  (void)std::fputs(
      "Glimra - Zero Knowledge Dead Drop\n"
      "Usage:\n"
      "  glimra server [-config path/to/glimra.json]\n"
      "  glimra send -file <path> [-host http://...] [-link] [-expires <duration>]\n"
      "  glimra get -id <ID> -key <KEY> [-host http://...]\n"
      "  glimra delete -id <ID> -key <KEY> [-host http://...]\n"
      "  glimra get -link <URL> [-o <path>|-]\n"
      "  glimra send -file - [-name <name>] [-host http://...]\n",
      stdout);
}

// The console argument is the stream RunMode chose. It matters only for kConsole failures that are
// not internal; the other two cases do not use it.
void reportFailure(FailureReport report, const Error& error, std::FILE* console) {
  switch (report) {
    case FailureReport::kLogLine:
      (void)std::fflush(stdout);  // Keep whatever the mode printed ahead of the log line.
      LogLine(error.Message);
      return;
    case FailureReport::kConsole:
      if (error.Kind == ErrorKind::kInternal) {
        (void)std::fflush(stdout);  // Keep whatever the mode printed ahead of the message.
        writeText(stderr, error.Message);
      } else {
        writeText(console, error.Message);
      }
      return;
  }
}

}  // namespace

bool IsVersionRequest(std::string_view argument) {
  return argument == "-version" || argument == "--version";
}

const Mode* FindMode(std::string_view name) {
  // Iterates by reference: a copy would leave the returned pointer dangling.
  for (const Mode& mode : kModes) {
    if (mode.Name == name) return &mode;
  }
  return nullptr;
}

// The status tells where a run stopped: 2 for options rejected by the parser or the usage check, 1
// for a failed check or operation, 0 for success or requested help.
int RunMode(const Mode& mode, std::span<const std::string_view> arguments) {
  ParseOutcome parsed = ParseOptions(mode.Options, arguments);
  switch (parsed.Status) {
    case ParseStatus::kHelpRequested:
      writeText(stderr, parsed.Usage);
      return 0;
    case ParseStatus::kRejected:
      writeText(stderr, parsed.Complaint);
      writeText(stderr, parsed.Usage);
      return 2;
    case ParseStatus::kParsed:
      break;
  }
  if (mode.Usage != nullptr) {
    if (Result<void> usable = mode.Usage(parsed.Values); !usable) {
      writeText(stderr, usable.error().Message);
      writeText(stderr, UsageText(mode.Options));
      return 2;
    }
  }

  // Settled before the check so that its message already follows the rule. For example, get -o -
  // selects standard error, keeping messages out of the file's bytes, while get -o out.bin without
  // -json selects standard output. The && binds tighter than the ?:, so a null pointer gives
  // stdout.
  std::FILE* console =
      mode.DataOnStandardOutput != nullptr && mode.DataOnStandardOutput(parsed.Values) ? stderr
                                                                                       : stdout;
  if (mode.Check != nullptr) {
    if (Result<void> checked = mode.Check(parsed.Values); !checked) {
      writeText(console, checked.error().Message);
      return 1;
    }
  }
  if (Result<void> done = mode.Operation(parsed.Values); !done) {
    reportFailure(mode.Report, done.error(), console);
    return 1;
  }
  return 0;
}

int Run(int argc, char** argv) {
  // Only the first word is examined, so -version after a mode name goes to that mode's option
  // parser instead.
  if (argc >= 2 && IsVersionRequest(argv[1])) {
    std::string line = "glimra " + std::string(kVersion) + "\n";
    writeText(stdout, line);
    return 0;
  }
  // No word at all and an unknown word both give null, and so the same help text and status 1.
  const Mode* mode = argc >= 2 ? FindMode(argv[1]) : nullptr;
  if (mode == nullptr) {
    printHelp();
    return 1;
  }
  // A non-null mode implies argc is at least 2, so argv + 2 does not pass argv + argc. For "glimra
  // send -file a", argc is 4 and the vector holds "-file" and "a". The views point into argv,
  // which lasts for the whole run.
  std::vector<std::string_view> arguments(argv + 2, argv + argc);
  return RunMode(*mode, arguments);
}

}  // namespace glimra::cli
