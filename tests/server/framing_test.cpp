/*
 * Table-driven checks of the helpers that decide whether an HTTP request's extent can be relied
 * on, and of the reply when it cannot be read. The first two tests run rows of literal inputs
 * through pure yes-or-no functions, so a new edge case is one more row. The tests share no state
 * and can run in any order.
 */
#include "server/framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace glimra::server {
namespace {

TEST(Framing, OnlyChunkedOnItsOwnFromHttp11CanBeFramed) {
  struct Case {
    // Major times ten plus minor: 11 prints as "HTTP/1.1" through 11 / 10 and 11 % 10.
    unsigned Version;
    // Absent and empty differ: nullopt leaves framing to the length and is not ambiguous, while ""
    // is a coding that is not "chunked" and is.
    std::optional<std::string_view> TransferEncoding;
    bool HasContentLength;
    bool Ambiguous;
  };
  const Case cases[] = {
      {11, std::nullopt, false, false},
      {11, std::nullopt, true, false},
      {10, std::nullopt, true, false},
      {11, "chunked", false, false},
      {11, "CHUNKED", false, false},
      {11, "chunked", true, true},   // Both a coding and a declared length.
      {10, "chunked", false, true},  // HTTP/1.0 has no transfer codings.
      {11, "gzip, chunked", false, true},
      {11, "chunked ", false, true},  // Not the token itself.
      {11, "chunke", false, true},
      {11, "", false, true},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(framingIsAmbiguous(test.Version, test.TransferEncoding, test.HasContentLength),
              test.Ambiguous)
        << "HTTP/" << test.Version / 10 << "." << test.Version % 10 << " Transfer-Encoding: \""
        << test.TransferEncoding.value_or("(none)")
        << "\" with a length: " << test.HasContentLength;
  }
}

TEST(Framing, FindsFoldedLinesAndBareLineFeedsWhereverTheyAre) {
  struct Case {
    std::string_view Text;
    // True when a CRLF is followed by a space or tab, which continues the previous header line.
    bool Folded;
    bool BareLineFeed;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nX: a b\r\n\r\n", false, false},  // A space inside a line is no fold.
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", false, true},
      {"\n", false, true},                     // A line feed that starts the text.
      {"5\r\nhello\r\n0\r\n\n", false, true},  // Only the last line is bare.
      {"a\r\n", false, false},
      {"", false, false},
  };
  for (const Case& test : cases) {
    // Both checks run on every text, so a fold made with proper CRLFs must not also count as a
    // bare line feed.
    EXPECT_EQ(hasFoldedLine(test.Text), test.Folded) << test.Text;
    EXPECT_EQ(hasBareLineFeed(test.Text), test.BareLineFeed) << test.Text;
  }
}

TEST(Framing, ContinueIsAskedOnlyByThatExactExpectation) {
  EXPECT_TRUE(expectsContinue("100-continue"));
  EXPECT_TRUE(expectsContinue("100-Continue"));
  EXPECT_FALSE(expectsContinue(std::nullopt));
  EXPECT_FALSE(expectsContinue(""));
  // The whole value is compared, ignoring case, so a list that merely contains the expectation
  // does not match.
  EXPECT_FALSE(expectsContinue("100-continue, x"));
  EXPECT_FALSE(expectsContinue("100-continu"));
}

TEST(Framing, UnreadableRequestsAreAnsweredAndTheConnectionCloses) {
  Response too_large = malformedReply(Malformed::kHeaderTooLarge);
  EXPECT_EQ(too_large.Status, 431u);
  EXPECT_EQ(too_large.Body, "Request Header Fields Too Large\n");
  // After a request that cannot be parsed, the start of the next one is unknown, so the connection
  // cannot be reused.
  EXPECT_TRUE(too_large.CloseConnection);
  Response unreadable = malformedReply(Malformed::kUnreadable);
  EXPECT_EQ(unreadable.Status, 400u);
  EXPECT_EQ(unreadable.Body, "Bad Request\n");
  EXPECT_TRUE(unreadable.CloseConnection);
}

}  // namespace
}  // namespace glimra::server
