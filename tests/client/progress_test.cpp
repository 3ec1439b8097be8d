/*
 * Checks the progress bar drawn while data is read, and the in-memory byte source. A scripted
 * source feeds a TrackedReader that draws to a captured stream, whose text must equal, byte for
 * byte, a run of frames built by one helper. The closing read or failure draws a frame too, so
 * each expected text has one frame more than there are reads with data.
 */
#include "client/progress.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/captured_stream.hpp"

namespace glimra::client {
namespace {

// A byte source that delivers reads of the given sizes (filled with 'x'), then the end of the data,
// or a failure when `fail_at_end` is set.
class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource(std::vector<std::size_t> counts, bool fail_at_end)
      : counts_(std::move(counts)), fail_at_end_(fail_at_end) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (next_ == counts_.size()) {
      if (fail_at_end_) return Error::Io("connection reset");
      return std::size_t{0};
    }
    // A count larger than the buffer is cut to fit and the remainder dropped, because next_ moves
    // on regardless.
    std::size_t count = std::min(counts_[next_++], buffer.size());
    std::fill_n(buffer.data(), count, 'x');
    return count;
  }

 private:
  std::vector<std::size_t> counts_;
  std::size_t next_ = 0;
  bool fail_at_end_;
};

// Builds one expected frame of a 20-cell bar. The percentage comes in as text, so the reader's
// arithmetic is not repeated here. `filled` must lie in 0 to 20, as both it and 20 - filled become
// string lengths.
std::string drawn(int filled, const std::string& percent, bool line_break = false) {
  return "\r\x1b[36mProgress: [" + std::string(filled, '=') + std::string(20 - filled, '-') + "] " +
         percent + "%\x1b[0m" + (line_break ? "\n" : "");
}

struct MeterCase {
  const char* Name;
  std::int64_t Total;
  std::vector<std::size_t> Reads;  // Each followed by one read that finds the end of the data.
  std::string Expected;
};

void PrintTo(const MeterCase& test, std::ostream* out) { *out << test.Name; }

class ProgressDrawing : public testing::TestWithParam<MeterCase> {};

TEST_P(ProgressDrawing, RedrawsAfterEveryRead) {
  const MeterCase& test = GetParam();
  ScriptedSource source(test.Reads, false);
  CapturedStream output;
  ASSERT_NE(output.get(), nullptr);
  TrackedReader reader(source, test.Total, output.get());
  char buffer[4096];
  std::int64_t delivered = 0;
  for (std::size_t i = 0; i <= test.Reads.size(); ++i) {
    Result<std::size_t> read = reader.Read(buffer);
    ASSERT_TRUE(read.ok());
    // Holds only while each scripted read fits the 4096-byte buffer; the extra last round expects
    // 0.
    EXPECT_EQ(read.value(), i < test.Reads.size() ? test.Reads[i] : 0);
    delivered += static_cast<std::int64_t>(read.value());
  }
  EXPECT_EQ(reader.BytesRead, delivered);
  EXPECT_EQ(output.text(), test.Expected);
}

// Cells are cut down, not rounded: 1 of 3 is 6.67 cells, drawn as 6. The line break needs the
// bytes read to equal the total, so 15 of 10 shows 150.00 and a full bar without one. Names become
// test name suffixes, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Meter, ProgressDrawing,
    testing::Values(
        MeterCase{"HalvesThenEnd",
                  100,
                  {50, 50},
                  drawn(10, "50.00") + drawn(20, "100.00", true) + drawn(20, "100.00", true)},
        MeterCase{"ThirdRoundsDown", 3, {1}, drawn(6, "33.33") + drawn(6, "33.33")},
        MeterCase{
            "EndShortOfTotalKeepsLine", 10485760, {2048}, drawn(0, "0.02") + drawn(0, "0.02")},
        MeterCase{"JustBelowFullCell", 20, {19}, drawn(19, "95.00") + drawn(19, "95.00")},
        MeterCase{"BeyondTotalCapsBar",
                  10,
                  {8, 7},
                  drawn(16, "80.00") + drawn(20, "150.00") + drawn(20, "150.00")},
        MeterCase{"EmptyBodyAgainstFallback", 10485760, {}, drawn(0, "0.00")},
        MeterCase{"ZeroTotalCountsAsReached", 0, {}, drawn(20, "100.00", true)}),
    [](const testing::TestParamInfo<MeterCase>& info) { return info.param.Name; });

TEST(TrackedReader, PassesFailureThroughAndStillRedraws) {
  ScriptedSource source({4}, true);
  CapturedStream output;
  TrackedReader reader(source, 8, output.get());
  char buffer[16];
  ASSERT_TRUE(reader.Read(buffer).ok());
  Result<std::size_t> failed = reader.Read(buffer);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message, "connection reset");
  EXPECT_EQ(reader.BytesRead, 4);
  // The failed read adds no bytes, so the second frame repeats 4 of 8.
  EXPECT_EQ(output.text(), drawn(10, "50.00") + drawn(10, "50.00"));
}

TEST(MemorySource, GivesItsBytesInOrderThenEndsInAReadOfItsOwn) {
  std::string data = "abcdefg";
  MemorySource source(data);
  char buffer[4];
  std::string collected;
  std::vector<std::size_t> counts;
  for (int i = 0; i < 4; ++i) {
    Result<std::size_t> read = source.Read(buffer);
    ASSERT_TRUE(read.ok());
    counts.push_back(read.value());
    collected.append(buffer, read.value());
  }
  EXPECT_EQ(collected, data);
  // The short read of 3 does not mark the end; only a 0 does, and it repeats.
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 3, 0, 0}));
}

}  // namespace
}  // namespace glimra::client
