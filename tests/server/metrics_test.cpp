/*
 * Checks the counters, gauges and duration histograms by rendering them to text and reading that
 * text back with a strict parser. Events go in through the Count calls, Raise and Lower, or
 * through scope objects that report when they are destroyed; Render then gives one page, and
 * ParseExposition turns it into samples looked up by name and labels. Problem is empty for a well
 * formed page, so the tests check it before they trust the values in most places. The last test
 * turns to the parser itself, since a lenient one would make the others prove little.
 */
#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support/exposition.hpp"

namespace glimra::server {
namespace {

using std::chrono::nanoseconds;

// Stops right after "le=", so a test adds the quoted bound and the closing brace to get a full
// sample name, such as the one ending in le="0.05"}.
constexpr const char* kUploadDuration =
    "glimra_request_duration_seconds_bucket{route=\"upload\",le=";

TEST(Metrics, FreshMetricsAreZeroAndWellFormed) {
  Metrics metrics;
  // The empty braces stand for a store that reported nothing; the samples that depend on the store
  // are looked at separately below.
  Exposition page = ParseExposition(metrics.Render({}));
  ASSERT_EQ(page.Problem, "");
  for (const char* sample :
       {"glimra_uploads_total{outcome=\"stored\"}", "glimra_uploads_total{outcome=\"refused\"}",
        "glimra_uploads_total{outcome=\"busy\"}", "glimra_uploads_total{outcome=\"failed\"}",
        "glimra_uploads_total{outcome=\"abandoned\"}", "glimra_takes_total{outcome=\"taken\"}",
        "glimra_takes_total{outcome=\"not_found\"}", "glimra_takes_total{outcome=\"failed\"}",
        "glimra_takes_total{outcome=\"locked\"}",
        "glimra_received_bytes_total", "glimra_sent_bytes_total", "glimra_uploads_in_flight",
        "glimra_connections_open", "glimra_request_duration_seconds_count{route=\"download\"}",
        "glimra_refusals_total{cause=\"address_limit\"}", "glimra_evictions_total{reason=\"idle\"}",
        "glimra_evictions_total{reason=\"silent\"}"}) {
    EXPECT_EQ(page.Value(sample), 0) << sample;
  }
  // What the store did not report is left out rather than shown as 0.
  EXPECT_EQ(page.Samples.count("glimra_items_stored"), 0u);
  EXPECT_EQ(page.Samples.count("glimra_sweep_removed_total"), 0u);

  page = ParseExposition(metrics.Render({.ItemsStored = 7, .SweepRemovals = 3}));
  ASSERT_EQ(page.Problem, "");
  EXPECT_EQ(page.Value("glimra_items_stored"), 7);
  EXPECT_EQ(page.Value("glimra_sweep_removed_total"), 3);
}

// Twelve threads of 2000 rounds give 24000 events of each sort. An update lost to a race would
// show as a smaller number, so the comparisons are exact.
TEST(Metrics, CountsFromManyThreadsAddUpExactly) {
  Metrics metrics;
  constexpr int kThreads = 12;  // More than the shards, so that threads share some.
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&metrics] {
      for (int round = 0; round < kRounds; ++round) {
        // Raises the gauge here and lowers it at the end of each round, so the connections gauge
        // must be back at 0 once the threads are done.
        GaugeHold connection(metrics, Metrics::Gauge::kConnectionsOpen);
        metrics.CountUpload(Metrics::Upload::kStored, 3);
        metrics.CountTake(Metrics::Take::kTaken, 5);
        metrics.CountTake(Metrics::Take::kNotFound, 0);
        metrics.CountRequest(Metrics::RequestKind::kOther, nanoseconds(1000));
      }
    });
  }
  // A gauge raised on one thread and lowered on another still comes back to where it was.
  metrics.Raise(Metrics::Gauge::kUploadsInFlight);
  // Joined at once, so the Lower is done before the page is rendered; the other threads may still
  // be counting meanwhile.
  std::thread([&metrics] { metrics.Lower(Metrics::Gauge::kUploadsInFlight); }).join();
  for (std::thread& thread : threads) thread.join();

  // Rendered only after all the joins: a page taken earlier could miss rounds still under way.
  Exposition page = ParseExposition(metrics.Render({}));
  ASSERT_EQ(page.Problem, "");
  constexpr double kTotal = kThreads * kRounds;
  EXPECT_EQ(page.Value("glimra_uploads_total{outcome=\"stored\"}"), kTotal);
  EXPECT_EQ(page.Value("glimra_received_bytes_total"), 3 * kTotal);
  EXPECT_EQ(page.Value("glimra_takes_total{outcome=\"taken\"}"), kTotal);
  EXPECT_EQ(page.Value("glimra_takes_total{outcome=\"not_found\"}"), kTotal);
  EXPECT_EQ(page.Value("glimra_sent_bytes_total"), 5 * kTotal);
  EXPECT_EQ(page.Value("glimra_request_duration_seconds_count{route=\"other\"}"), kTotal);
  // 24000 requests of 1000 ns make 0.024 s. The sum is a fraction that binary floating point
  // cannot hold exactly, hence the comparison with a small tolerance, unlike the whole counts
  // above.
  EXPECT_DOUBLE_EQ(page.Value("glimra_request_duration_seconds_sum{route=\"other\"}"),
                   kTotal * 1e-6);
  EXPECT_EQ(page.Value("glimra_connections_open"), 0);
  EXPECT_EQ(page.Value("glimra_uploads_in_flight"), 0);
}

TEST(Metrics, DurationsFallIntoTheBucketWhoseBoundTheyDoNotExceed) {
  struct Case {
    nanoseconds Duration;
    const char* Bucket;  // The lowest "le" that counts it.
  };
  // Bounds are inclusive: 500000 ns is exactly 0.0005 s and stays in that bucket, while one
  // nanosecond more moves to 0.001. In the same way 5 s still fits the bound of 5, and 5 s and 1
  // ns fits no finite one.
  const Case cases[] = {
      {nanoseconds(0), "\"0.0005\""},           {nanoseconds(500'000), "\"0.0005\""},
      {nanoseconds(500'001), "\"0.001\""},      {nanoseconds(30'000'000), "\"0.05\""},
      {nanoseconds(1'000'000'000), "\"1\""},    {nanoseconds(5'000'000'000), "\"5\""},
      {nanoseconds(5'000'000'001), "\"+Inf\""},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.Duration.count());
    // A fresh object for each case, so a bucket can only hold 0 or 1.
    Metrics metrics;
    metrics.CountRequest(Metrics::RequestKind::kUpload, one.Duration);
    Exposition page = ParseExposition(metrics.Render({}));
    ASSERT_EQ(page.Problem, "");
    bool reached = false;
    for (const char* bound : Metrics::kBucketLabels) {
      std::string label = std::string("\"").append(bound).append("\"");
      // Buckets are cumulative, so once the expected bound is reached the flag stays set. For 30
      // ms the bounds below 0.05 must read 0, and 0.05 and those after it must read 1.
      reached = reached || label == one.Bucket;
      EXPECT_EQ(page.Value(kUploadDuration + label + "}"), reached ? 1 : 0) << bound;
    }
    // The +Inf bucket counts the request whatever its duration, including the one beyond the last
    // finite bound.
    EXPECT_EQ(page.Value(kUploadDuration + std::string("\"+Inf\"}")), 1);
    EXPECT_DOUBLE_EQ(page.Value("glimra_request_duration_seconds_sum{route=\"upload\"}"),
                     static_cast<double>(one.Duration.count()) / 1e9);
    EXPECT_EQ(page.Value("glimra_request_duration_seconds_count{route=\"download\"}"), 0);
  }
}

TEST(Metrics, TimerAndHoldCountWhenTheirScopeEnds) {
  Metrics metrics;
  {
    // The kind may be set after the timer has started; the request is counted under the kind held
    // when the timer is destroyed, which is why the page taken inside the scope still shows 0.
    RequestTimer timer(metrics);
    timer.SetKind(Metrics::RequestKind::kDownload);
    GaugeHold upload(metrics, Metrics::Gauge::kUploadsInFlight);
    Exposition during = ParseExposition(metrics.Render({}));
    EXPECT_EQ(during.Value("glimra_uploads_in_flight"), 1);
    EXPECT_EQ(during.Value("glimra_request_duration_seconds_count{route=\"download\"}"), 0);
  }
  Exposition after = ParseExposition(metrics.Render({}));
  EXPECT_EQ(after.Value("glimra_uploads_in_flight"), 0);
  EXPECT_EQ(after.Value("glimra_request_duration_seconds_count{route=\"download\"}"), 1);
  // Setting the kind replaces the earlier one, so the request must not turn up under a second
  // route.
  EXPECT_EQ(after.Value("glimra_request_duration_seconds_count{route=\"other\"}"), 0);
}

// The checker the tests above rely on must refuse what breaks the format.
TEST(Exposition, RefusesTextsThatBreakTheFormat) {
  // A valid histogram that the broken ones below vary: the buckets do not fall (2, then 3), and
  // the count equals the +Inf bucket.
  const std::string kHistogram =
      "# TYPE h histogram\n"
      "h_bucket{le=\"1\"} 2\n"
      "h_bucket{le=\"+Inf\"} 3\n"
      "h_sum 4.5\n"
      "h_count 3\n";
  ASSERT_EQ(ParseExposition(kHistogram).Problem, "");
  ASSERT_EQ(
      ParseExposition("# HELP a_total A.\n# TYPE a_total counter\na_total{x=\"\\\"\"} 1\n").Problem,
      "");
  // Each text breaks the format in its own way. Of the last two, one has buckets falling from 2 to
  // 1, and the other has a count of 3 against a +Inf bucket of 2.
  const char* broken[] = {
      "a 1",                                    // No newline at the end.
      "1a 1\n",                                 // Name starts with a digit.
      "a{1x=\"v\"} 1\n",                        // Label name starts with a digit.
      "a{x=v} 1\n",                             // Label value not quoted.
      "a{x=\"\\t\"} 1\n",                       // Unknown escape.
      "a{x=\"v\",x=\"w\"} 1\n",                 // Label named twice.
      "a{x=\"v\" 1\n",                          // Label block not closed.
      "a one\n",                                // Value not a number.
      "a 0x10\n",                               // Hexadecimal is no value here.
      "a\n",                                    // No value.
      "# TYPE a gauge\n# TYPE a gauge\na 1\n",  // TYPE twice.
      "# TYPE a kind\na 1\n",                   // Unknown type.
      "a 1\n# TYPE a gauge\n",                  // TYPE after the samples.
      "a 1\nb 1\na{x=\"1\"} 2\n",               // A family's samples apart.
      "a 1\na 2\n",                             // The same sample twice.
      "# TYPE c counter\nc -1\n",               // A negative counter.
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",  // No +Inf bucket.
      "# TYPE h histogram\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\n"
      "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",  // Bounds not rising.
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n",
  };
  for (const char* text : broken) {
    EXPECT_NE(ParseExposition(text).Problem, "") << text;
  }
}

}  // namespace
}  // namespace glimra::server
