#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace glimra {

// Returns `time` in RFC 3339 form, in UTC, to the second (what is finer is cut off):
// "2026-12-16T03:00:00Z".
std::string FormatUtcTime(std::chrono::system_clock::time_point time);

// Reads an RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or an offset
// "+HH:MM" / "-HH:MM" ("t" and "z" in lower case too). Nothing when the text is anything else.
std::optional<std::chrono::system_clock::time_point> ParseUtcTime(std::string_view text);

}  // namespace glimra
