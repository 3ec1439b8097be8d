#pragma once

#include <string>

#include "common/result.hpp"

namespace glimra::client {

// Seals the file at `path` into a drop and uploads it to the daemon at `server_url`, printing the
// progress and then the item id, the key text and the command that fetches the drop to standard
// output. On failure the error's message is the text still to be printed to standard output
// (kInternal: to standard error) before the process exits with status 1.
Result<void> Send(const std::string& server_url, const std::string& path);

}  // namespace glimra::client
