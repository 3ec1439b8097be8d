#pragma once

#include <string>

#include "common/result.hpp"

namespace glimra::client {

// Takes the drop `id` from the daemon at `server_url`, opens it with `key_text` and saves the file
// as "downloaded_" + its name in the working directory (or shows a legacy text payload), printing
// its progress to standard output. On failure the error's message is the text still to be printed
// to standard output before the process exits with status 1.
Result<void> Get(const std::string& server_url, const std::string& id, const std::string& key_text);

}  // namespace glimra::client
