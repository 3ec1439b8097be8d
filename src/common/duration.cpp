/*
 * Turns duration text into a signed nanosecond count, and a duration back into short text for
 * people. Parsing strips a sign, then takes number-and-unit groups off the front of a shrinking
 * view and adds them up as an unsigned magnitude; the sign is applied last, with its own range
 * check. Errors quote the whole input, not the part left over. Formatting starts from whole
 * seconds.
 */
#include "common/duration.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace glimra {
namespace {

// Magnitudes are accumulated unsigned so that the most negative duration, whose magnitude is one
// more than the largest positive one, still parses.
constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;

struct Unit {
  std::string_view Name;
  std::uint64_t Nanoseconds;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view text) {
  return Error::InvalidInput("invalid duration \"" + std::string(text) + "\"");
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return invalid(text);

  std::uint64_t total = 0;
  while (!rest.empty()) {
    if (!isDigit(rest.front()) && rest.front() != '.') return invalid(text);

    // The integer part; overflow here is overflow of the whole duration.
    std::uint64_t whole = 0;
    std::size_t whole_digits = 0;
    while (whole_digits < rest.size() && isDigit(rest[whole_digits])) {
      // Checked before multiplying, so that the product cannot wrap. The test after the digit
      // catches the last step: 922337203685477580 followed by 8 is still accepted, by 9 it is not.
      if (whole > (kMagnitudeLimit - 1) / 10) return invalid(text);
      whole = whole * 10 + static_cast<std::uint64_t>(rest[whole_digits] - '0');
      if (whole > kMagnitudeLimit) return invalid(text);
      ++whole_digits;
    }
    rest.remove_prefix(whole_digits);

    // The fraction keeps as many digits as fit; the rest only lose precision.
    std::uint64_t fraction = 0;
    double scale = 1;
    std::size_t fraction_digits = 0;
    bool has_point = !rest.empty() && rest.front() == '.';
    if (has_point) {
      rest.remove_prefix(1);
      bool saturated = false;
      while (fraction_digits < rest.size() && isDigit(rest[fraction_digits])) {
        std::uint64_t digit = static_cast<std::uint64_t>(rest[fraction_digits] - '0');
        ++fraction_digits;
        // Digits past the limit are consumed but leave both fraction and scale alone, so their
        // ratio stays right and the scan still reaches the unit.
        if (saturated || fraction > (kMagnitudeLimit - 1) / 10 ||
            fraction * 10 + digit > kMagnitudeLimit) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + digit;
        scale *= 10;
      }
      rest.remove_prefix(fraction_digits);
    }
    // "1.s" and ".5s" pass; a point with no digit on either side does not.
    if (whole_digits == 0 && fraction_digits == 0) return invalid(text);

    std::size_t unit_length = 0;
    // The unit runs to the next digit or point, so a missing unit gives an empty name and a
    // misplaced sign, as in "1h-30m", becomes part of the name; neither is in the table.
    while (unit_length < rest.size() && rest[unit_length] != '.' && !isDigit(rest[unit_length])) {
      ++unit_length;
    }
    std::string_view unit_name = rest.substr(0, unit_length);
    rest.remove_prefix(unit_length);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.Name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) return invalid(text);

    if (whole > kMagnitudeLimit / unit->Nanoseconds) return invalid(text);
    std::uint64_t value = whole * unit->Nanoseconds;
    if (fraction > 0) {
      // For "1.5h" fraction is 5 and scale 10, which adds 5 * 3.6e11 = 1.8e12 ns to the whole
      // hour.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit->Nanoseconds) / scale));
      if (value > kMagnitudeLimit) return invalid(text);
    }
    total += value;
    if (total > kMagnitudeLimit) return invalid(text);
  }

  if (negative) {
    // -2^63 is representable; compute it without overflowing a signed type.
    return std::chrono::nanoseconds(total == kMagnitudeLimit ? INT64_MIN
                                                             : -static_cast<std::int64_t>(total));
  }
  // A magnitude of exactly 2^63 fits only with a minus sign.
  if (total > kMagnitudeLimit - 1) return invalid(text);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (seconds <= 0) return "0s";
  std::string text;
  // Largest unit first, since each step leaves its remainder to the next: 7205 s gives "2h", skips
  // the minutes because 5 is below 60, and ends as "2h5s". Hours have no cap, so two days read
  // "48h".
  const std::pair<std::int64_t, char> units[] = {{3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (auto [size, unit] : units) {
    if (seconds >= size) {
      text.append(std::to_string(seconds / size)).push_back(unit);
      seconds %= size;
    }
  }
  return text;
}

}  // namespace glimra
