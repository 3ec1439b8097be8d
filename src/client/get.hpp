#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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
// its progress to standard output. On failure the error's message is the text still to be printed
// to standard output before the process exits with status 1.
Result<void> Get(const std::string& server_url, const std::string& id, const std::string& key_text);

}  // namespace glimra::client
