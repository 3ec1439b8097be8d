#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimra::cli {

// Whether an option takes a value or is a switch.
enum class OptionKind {
  kText,  // "-name value" or "-name=value".
  kFlag,  // "-name" alone turns it on ("true"); "-name=false" and the like set it explicitly.
};

// One option of a mode: its name without the dash, the value it has when the command line does
// not give it (possibly empty; "false" for a flag), the one-line description shown in the usage
// text, its kind, and the names of the options (separated by spaces) that may not be given
// together with it, e.g. "id key host".
struct OptionDefinition {
  std::string_view Name;
  std::string_view Default;
  std::string_view Description;
  OptionKind Kind = OptionKind::kText;
  std::string_view Excludes = {};
};

// The options of one mode, named after the mode. The table is static data; the set only views it.
struct OptionSet {
  std::string_view Name;
  std::span<const OptionDefinition> Options;
};

// The value of every option of a set after parsing: the last value the command line gave, or the
// option's default.
class OptionValues {
 public:
  explicit OptionValues(const OptionSet& set);

  // Returns the value of the option `name`. Asking for a name the set does not define is a
  // programming error; it gives the empty text.
  const std::string& Get(std::string_view name) const;

  // Whether the flag `name` is on: its value is "true". False for an undefined name.
  bool IsOn(std::string_view name) const { return Get(name) == "true"; }

  // Whether the command line gave the option `name` (with any value, the empty one included).
  bool WasGiven(std::string_view name) const;

  // Replaces the value of the option `name` and marks it as given; returns false when the set does
  // not define it.
  bool Set(std::string_view name, std::string_view value);

 private:
  OptionSet set_;
  std::vector<std::string> values_;  // Parallel to set_.Options.
  std::vector<bool> given_;          // Parallel to set_.Options.
};

// How parsing a command line ended.
enum class ParseStatus {
  kParsed,         // Values hold the options; the mode may go on.
  kHelpRequested,  // -h or -help was given: show Usage alone and exit with status 0.
  kRejected,       // Show Complaint, then Usage, and exit with status 2.
};

// The result of ParseOptions. The texts are ready to be written to standard error as they are.
struct ParseOutcome {
  ParseStatus Status = ParseStatus::kParsed;
  OptionValues Values;
  std::string Complaint;  // The error line with its newline; empty unless kRejected.
  std::string Usage;      // The set's usage text; empty when kParsed.
};

// Parses `arguments` (the words after the mode name) against `set`. An option is "-name value",
// "-name=value" (split at the first "="), or either with two leading dashes; without "=" the next
// argument is the value even when it begins with a dash. A flag takes no next argument: "-name"
// turns it on and "-name=VALUE" sets it from 1, 0, t, f, T, F, true, false, TRUE, FALSE, True or
// False (stored as "true" or "false"); another value is rejected. Parsing stops at the first
// argument that is no option, at a lone "-", or after a lone "--"; the rest is ignored. A repeated
// option keeps its last value. "-h" and "-help" (also with "=" or two dashes) ask for the usage.
// Two options given together although one excludes the other are rejected once parsing ends, with
// "flags -NAME and -OTHER cannot be used together" (NAME the excluding option, OTHER the first of
// its excluded names that was given). Touches no stream: the caller writes the outcome's texts.
ParseOutcome ParseOptions(const OptionSet& set, std::span<const std::string_view> arguments);

// Returns the usage text of `set`: "Usage of NAME:" and, for each option in byte order of name,
// "  -NAME string" ("  -NAME" for a flag) and "    \tDESCRIPTION", the latter followed by
// ` (default "VALUE")` when the default is not empty (for a flag: ` (default true)` when it is on
// by default). Every line ends with a newline.
std::string UsageText(const OptionSet& set);

}  // namespace glimra::cli
