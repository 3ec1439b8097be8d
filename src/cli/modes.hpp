#pragma once

#include <span>
#include <string_view>

#include "cli/options.hpp"
#include "common/result.hpp"

namespace glimra::cli {

// Where the message of a failed operation goes before the process exits with status 1.
enum class FailureReport {
  kConsole,  // Standard output as it is (standard error when it carries the mode's data); standard
             // error, after standard output is flushed, for ErrorKind::kInternal.
  kLogLine,  // One dated log line on standard error.
};

// One row of the mode table: the word that selects the mode, its option set, the check of the
// parsed values and the one operation the mode runs.
struct Mode {
  std::string_view Name;
  OptionSet Options;
  // Returns an error whose message (with its line break) goes to standard output (see
  // DataOnStandardOutput), status 1, when the values cannot be used. Null when the mode has no
  // checks.
  Result<void> (*Check)(const OptionValues& values);
  // Runs the mode; returns when it is done, or an error reported as `Report` says.
  Result<void> (*Operation)(const OptionValues& values);
  FailureReport Report;
  // Whether the parsed values make standard output carry the mode's data (a JSON report, a file's
  // bytes: send -json, get -o -): the check's message and a console failure then go to standard
  // error, so that standard output holds the data alone. Null when it never does.
  bool (*DataOnStandardOutput)(const OptionValues& values) = nullptr;
  // Returns an error when the values, although each parses, make a command line that cannot work
  // (two options that would both read standard input, a passphrase no source can give): its message
  // (with its line break) and the usage text go to standard error and the status is 2, as for
  // rejected options. Runs before the check; touches no stream. Null when the mode has none.
  Result<void> (*Usage)(const OptionValues& values) = nullptr;
};

// Whether `argument`, the first word after the program name, asks for the version: "-version" or
// "--version". Run then prints "glimra VERSION" on standard output and returns 0.
bool IsVersionRequest(std::string_view argument);

// Returns the mode named exactly `name` (case included), or null when there is none.
const Mode* FindMode(std::string_view name);

// Runs `mode` with `arguments`, the words after the mode name: parses them, runs the usage check,
// the check and the operation, writes every message and returns the exit status as Run does.
int RunMode(const Mode& mode, std::span<const std::string_view> arguments);

// Runs the program with the process's arguments and returns its exit status: 0 when the mode's
// operation succeeded or its usage was asked for, 1 after the help text or a failure the mode
// reports, 2 when the mode's options were rejected; 0 after the version line. All output goes
// through C stdio.
int Run(int argc, char** argv);

}  // namespace glimra::cli
