/*
 * Converts between system clock times and RFC 3339 text. Writing floors the time to a second,
 * splits it into a date and a time of day and prints them as UTC. Reading checks the fixed part by
 * position, then walks an index through the optional fraction and the zone, which must end exactly
 * where the text does. Only then are the fields combined and the offset taken off.
 */
#include "common/time_text.hpp"

#include <cstdio>

namespace glimra {

namespace {

using Days = std::chrono::days;

// Reads exactly `count` digits at `at` into `value`.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // The length check comes first, so a position at or past the end simply gives false. On a
  // failure further in, value is left with a partial number.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatUtcTime(std::chrono::system_clock::time_point time) {
  // Flooring goes toward the past where a cast would go toward zero: half a second before 1970
  // becomes 1969-12-31T23:59:59Z, and the time of day is never negative.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  auto day = std::chrono::floor<Days>(seconds);
  std::chrono::year_month_day date(day);
  std::chrono::hh_mm_ss clock(seconds - day);
  char text[32];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                             static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                             static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                             static_cast<int>(clock.minutes().count()),
                             static_cast<int>(clock.seconds().count()));
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::optional<std::chrono::system_clock::time_point> ParseUtcTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest valid text has 20 characters, 19 fixed ones and a "Z". Testing that before
  // text[4] is read keeps the fixed positions below within the text.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (:60) is read as the second after :59.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    std::size_t start = ++at;
    // The first digit counts 100 ms and each next one a tenth of that before it, so ".25" adds 200
    // ms and 50 ms. After nine digits scale is 0, and more digits are accepted without effect.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offset_hours = 0, offset_minutes = 0;
    if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours(offset_hours) + std::chrono::minutes(offset_minutes);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The offset says how far local time is ahead of UTC, hence the subtraction: 05:00:00+02:00 is
  // 03:00:00Z.
  auto time = std::chrono::sys_days(date) + std::chrono::hours(hour) +
              std::chrono::minutes(minute) + std::chrono::seconds(second) - offset;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(time) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

}  // namespace glimra
