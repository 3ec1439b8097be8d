/*
 * Checks the conversion between system clock times and RFC 3339 text in both directions. Expected
 * times are written as seconds since 1970 and turned into time points by one small helper, so both
 * tests share the same scale. Offsets must be folded into UTC, and text that is incomplete or out
 * of range must give an empty optional.
 */
#include "common/time_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace glimra {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(std::int64_t seconds) { return system_clock::from_time_t(seconds); }

TEST(TimeText, FormatsUtcToTheSecond) {
  EXPECT_EQ(FormatUtcTime(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatUtcTime(at(1797391200)), "2026-12-16T03:20:00Z");
  // What is finer than a second is cut off, never rounded up.
  EXPECT_EQ(FormatUtcTime(at(1797391200) + std::chrono::milliseconds(999)),
            "2026-12-16T03:20:00Z");
  EXPECT_EQ(FormatUtcTime(at(951782400)), "2000-02-29T00:00:00Z");
}

TEST(TimeText, ReadsWhatItWritesAndOtherRfc3339Forms) {
  struct Case {
    std::string Text;
    std::optional<std::int64_t> Seconds;
  };
  // The offset rows name the same instant: 04:20 less one hour is 03:20, and 22:50 on the 15th
  // plus four and a half hours is 03:20 on the 16th.
  const Case cases[] = {
      {"2026-12-16T03:20:00Z", 1797391200},
      {"2026-12-16t03:20:00z", 1797391200},
      {"2026-12-16T04:20:00+01:00", 1797391200},
      {"2026-12-15T22:50:00-04:30", 1797391200},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2026-12-16T03:20:00", std::nullopt},     // no zone
      {"2026-12-16 03:20:00Z", std::nullopt},    // space for T
      {"2026-13-16T03:20:00Z", std::nullopt},    // month 13
      {"2026-02-30T03:20:00Z", std::nullopt},    // no such day
      {"2026-12-16T24:00:00Z", std::nullopt},    // hour 24
      {"2026-12-16T03:20:00.Z", std::nullopt},   // empty fraction
      {"2026-12-16T03:20:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<system_clock::time_point> time = ParseUtcTime(c.Text);
    // Both sides must agree on having a value before either is dereferenced below.
    ASSERT_EQ(time.has_value(), c.Seconds.has_value()) << c.Text;
    if (c.Seconds) {
      EXPECT_EQ(*time, at(*c.Seconds)) << c.Text;
    }
  }
  std::optional<system_clock::time_point> fine = ParseUtcTime("2026-12-16T03:20:00.25Z");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine - at(1797391200), std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace glimra
