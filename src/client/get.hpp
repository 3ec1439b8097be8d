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

// Takes the drop `id` from the daemon at `server_url`, opens it with `key_text` and saves the file
// as "downloaded_" + its name in the working directory (or shows a legacy text payload), printing
// its progress to standard output. Returns what failed otherwise: before the take, the key text
// (kKeyInvalid), the working directory (kNoWorkingDirectory) or the take token; then no reply
// (kNoReply), a refusal (kKeyMismatch, kServerFailed, kNotFound for any other status but 200), and
// once the drop was handed out, a body cut short (kReplyCut), a seal that does not open
// (kDecryptionFailed) or a file that could not be saved (kNotSaved).
[[nodiscard]] Outcome Get(const std::string& server_url, const std::string& id,
                          const std::string& key_text);

}  // namespace glimra::client
