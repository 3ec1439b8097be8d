#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "client/failure.hpp"
#include "common/result.hpp"

namespace glimra::client {

// The key text that makes `Get` read the key from standard input instead.
inline constexpr std::string_view kKeyFromInput = "-";

// Reads one line from `input` (up to a line feed or the end), without its line break and a
// carriage return before it, so that a key need not appear in the process list. Fails with
// kInvalidInput when the line is longer than any key text.
Result<std::string> ReadKeyLine(std::FILE* input);

// Where `Get` puts the file it opened.
enum class OutputKind {
  kWorkingDirectory,  // "downloaded_" + the sent name, in the working directory.
  kPath,              // The path given, whatever the sent name.
  kStandardOutput,    // The bytes alone on standard output; every message on standard error.
};

struct Destination {
  OutputKind Kind = OutputKind::kWorkingDirectory;
  std::string Path = {};  // For OutputKind::kPath.
};

// How `Get` reports what it saved.
enum class GetReport {
  kConsole,  // Messages and the saved name for a person.
  kJson,     // One JSON object on standard output and nothing else there: "saved" (the path of the
             // file as given or made, null when a legacy text was shown), "name" (the name the drop
             // carried, null for a legacy text) and "size" (its bytes). Every message, and a legacy
             // text shown, go to standard error. Not with the file on standard output.
};

// The output path that stands for standard output.
inline constexpr std::string_view kStandardOutputPath = "-";

// Returns the destination an output path names: standard output for "-", else that path.
Destination DestinationOf(std::string_view output_path);

// Takes the drop `id` from the daemon at `server_url`, opens it with `key_text` (and `passphrase`,
// which a "pass." key needs and a plain key ignores) and saves the file at `destination`, printing
// its progress to standard output (standard error when the file goes to standard output). By
// default the file is saved as "downloaded_" + its name in the working directory, and a legacy
// text payload is shown on the console instead; at a path, or on standard output, a legacy text's
// bytes are written there as they are. A saved file is private until it is complete and then has
// the mode 0600; it replaces a file or symbolic link at its name in one step and never follows a
// link. Standard output receives bytes only once the whole drop is known to open, and only the
// file's bytes. Returns what failed otherwise: before the take, the key text (kKeyInvalid), the
// passphrase (kPassphraseNeeded, kPassphraseUnusable), the working directory
// (kNoWorkingDirectory), the destination (kOutputUnusable: a directory, or a directory that takes
// no file) or the take token; then no reply (kNoReply), a refusal (kKeyMismatch, or
// kPassphraseOrKeyMismatch for a passphrase drop; kTooManyGuesses for a 429 with the seconds to
// wait; kServerFailed; kNotFound for any other status but 200), and once the drop was handed out,
// a body cut short (kReplyCut), a seal that does not open (kDecryptionFailed) or a file that could
// not be saved or written out (kNotSaved).
// With GetReport::kJson the outcome is reported as that says.
[[nodiscard]] Outcome Get(const std::string& server_url, const std::string& id,
                          const std::string& key_text, const Destination& destination = {},
                          GetReport report = GetReport::kConsole,
                          std::string_view passphrase = {});

}  // namespace glimra::client
