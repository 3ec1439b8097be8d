#pragma once

#include <string>
#include <string_view>

namespace glimra {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in a single write, so that
// lines from concurrent requests never interleave.
void LogLine(std::string_view message);

// `text` with control characters and backslashes escaped as in C (a newline becomes \n, ESC
// becomes \x1b, a backslash \\), for text from outside, such as a file name, that must not break
// or forge a log line.
std::string Printable(std::string_view text);

}  // namespace glimra
