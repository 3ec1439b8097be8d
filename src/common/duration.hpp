#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra {

// Parses duration text: an optional sign, then one or more groups of a decimal number (digits with
// an optional fraction) directly followed by a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"),
// e.g. "24h", "1h30m", "1.5h", "-300ms"; a lone "0" is zero. Fails with kInvalidInput on anything
// else, including values outside a signed 64-bit count of nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes a duration to the second, in the units people read: "24h", "1h30m", "2m5s", "0s".
// Below zero it is "0s"; what is finer than a second is cut off.
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace glimra
