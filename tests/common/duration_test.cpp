/*
 * Checks the duration parser and the formatter against tables of literal text and expected values.
 * Accepted text must give an exact nanosecond count, including both ends of the signed 64-bit
 * range, and malformed or overflowing text must give a failed result. The formatter's table is
 * joined to the parser: text written for a second or more is parsed again and compared with the
 * whole seconds of the input.
 */
#include "common/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace glimra {
namespace {

struct DurationCase {
  const char* Text;
  bool Valid;
  std::int64_t Nanoseconds;
};

constexpr std::int64_t kSecond = 1'000'000'000;
// The 64-bit type carries into the table's products. 2562047 * kHour is 9,223,369,200,000,000,000,
// just under the limit of 9,223,372,036,854,775,807, while one more hour passes it and stands
// among the rejected texts.
constexpr std::int64_t kHour = 3600 * kSecond;

TEST(ParseDuration, AcceptsEveryUnitFractionsAndSigns) {
  const DurationCase cases[] = {
      {"0", true, 0},
      {"+0", true, 0},
      {"-0", true, 0},
      {"0s", true, 0},
      {"5ns", true, 5},
      {"5us", true, 5'000},
      {"5\xC2\xB5s", true, 5'000},  // micro sign
      {"5\xCE\xBCs", true, 5'000},  // Greek mu
      {"5ms", true, 5'000'000},
      {"5s", true, 5 * kSecond},
      {"5m", true, 300 * kSecond},
      {"24h", true, 24 * kHour},
      {"90m", true, 90 * 60 * kSecond},
      {"1h30m", true, kHour + 1800 * kSecond},
      {"1.5h", true, kHour + 1800 * kSecond},
      {".5s", true, kSecond / 2},
      {"1.s", true, kSecond},
      {"300ms", true, 300'000'000},
      {"-1h", true, -kHour},
      {"+2m3s", true, 123 * kSecond},
      {"1.0000000001s", true, kSecond},  // below a nanosecond
      {"0.333333333333333333333333s", true, 333'333'333},
      {"1h1h", true, 2 * kHour},
      {"9223372036854775807ns", true, INT64_MAX},
      {"-9223372036854775808ns", true, INT64_MIN},
      {"2562047h", true, 2562047 * kHour},
  };
  for (const DurationCase& test : cases) {
    Result<std::chrono::nanoseconds> parsed = ParseDuration(test.Text);
    // A fatal check, because the next line reads the value, which exists only on success.
    ASSERT_TRUE(parsed.ok()) << test.Text;
    EXPECT_EQ(parsed.value().count(), test.Nanoseconds) << test.Text;
  }
}

TEST(ParseDuration, RejectsMalformedTextAndOverflow) {
  const char* invalid[] = {
      "",
      "+",
      "-",
      "1",
      "10",
      "1d",
      "1 h",
      " 1h",
      "1h ",
      "h",
      ".s",
      ".",
      "1.2.3s",
      "1e3s",
      "--1s",
      "1hh",
      "1H",
      "0x10s",
      "1h-1m",
      "9223372036854775808ns",
      "2562048h",
      "-9223372036854775809ns",
      "99999999999999999999ns",
      "1000000000000000000000h",
  };
  for (const char* text : invalid) {
    EXPECT_FALSE(ParseDuration(text).ok()) << '"' << text << '"';
  }
}

// What send prints as the time left: whole units, largest first, zeros left out.
TEST(FormatDuration, WritesWholeSecondsInHoursMinutesAndSeconds) {
  using namespace std::chrono_literals;
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {24h, "24h"}, {90min, "1h30m"}, {125s, "2m5s"}, {2s, "2s"},
      {3601s, "1h1s"}, {1999ms, "1s"}, {999ms, "0s"}, {0s, "0s"}, {-5s, "0s"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(FormatDuration(duration), text) << duration.count();
    // What is written reads back as the same whole seconds.
    if (duration >= 1s) {
      // The guard keeps out the -5s row: it is written as "0s", which would read back as 0, while
      // its floor is -5s. For 1999ms the text "1s" reads back as one second, equal to the floor.
      Result<std::chrono::nanoseconds> again = ParseDuration(text);
      ASSERT_TRUE(again.ok()) << text;
      EXPECT_EQ(again.value(), std::chrono::floor<std::chrono::seconds>(duration));
    }
  }
}

}  // namespace
}  // namespace glimra
