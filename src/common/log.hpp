#pragma once

#include <string_view>

namespace glimra {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in a single write, so that
// lines from concurrent requests never interleave.
void LogLine(std::string_view message);

}  // namespace glimra
