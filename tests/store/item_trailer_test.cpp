/*
 * Checks the fixed-size block that stores an item's terms at the end of its file, and the rule for
 * when those terms have expired. Expected bytes are built by handMade, independently of the
 * encoder, so that an error shared by encoding and decoding can't hide in a round trip. Decoding
 * has three outcomes that the tests keep apart: terms, no trailer at all, and a trailer that is
 * recognised but refused.
 */
#include "store/item_trailer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace glimra::store {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

// The bytes run from 0xe0 to 0xff, all different, so a verifier stored shifted, reversed or cut
// short would not compare equal.
const std::string kVerifier = [] {
  std::string verifier;
  for (int i = 0; i < 32; ++i) verifier.push_back(static_cast<char>(0xe0 + i));
  return verifier;
}();

Clock::time_point at(std::int64_t milliseconds_since_epoch) {
  return Clock::time_point(milliseconds(milliseconds_since_epoch));
}

// A trailer written by hand, byte by byte, from its fields.
std::string handMade(unsigned char flags, std::string_view verifier, std::uint64_t expiry,
                     char version = '\x01') {
  // The layout is 1 byte of flags, 32 of verifier, 8 of expiry, 7 of mark and 1 of version, 49 in
  // all. An absent or short verifier is padded with zeros up to byte 33, so that the later fields
  // keep their places.
  std::string trailer(1, static_cast<char>(flags));
  trailer.append(verifier);
  trailer.resize(33, '\0');
  // Most significant byte first: an expiry of 1 becomes seven zero bytes and then 0x01.
  for (int shift = 56; shift >= 0; shift -= 8) {
    trailer.push_back(static_cast<char>((expiry >> shift) & 0xff));
  }
  // The mark begins with a NUL, so its length of 7 is given; taken as a plain C string it would be
  // empty.
  trailer.append(std::string_view("\0glimra", 7)).push_back(version);
  return trailer;
}

// The largest signed 64-bit value, written where an item has no expiry. It can't be confused with
// a real time, as so many milliseconds are beyond the clock's range.
constexpr std::uint64_t kNone = 0x7fffffffffffffff;

TEST(ItemTrailer, EncodesEachFieldWhereItBelongs) {
  struct Case {
    const char* Name;
    ItemTerms Terms;
    std::string Expected;
  };
  // Terms made by a function, not braces: g++ 12 at -O3 warns wrongly that a string of a braced
  // table row may be used uninitialized.
  auto terms = [](std::string verifier,
                  std::optional<std::chrono::system_clock::time_point> expires) {
    ItemTerms made;
    made.Verifier = std::move(verifier);
    made.Expires = expires;
    return made;
  };
  // Times before the epoch are stored in two's complement, so -2 ends in 0xfe. Rounding goes down,
  // not towards zero: a microsecond before the epoch becomes -1, all bits set, where cutting off
  // the fraction would give 0 and a later moment.
  const Case cases[] = {
      {"no terms", terms("", std::nullopt), handMade(0, "", kNone)},
      {"verifier only", terms(kVerifier, std::nullopt), handMade(1, kVerifier, kNone)},
      {"expiry only", terms("", at(1700000000123)), handMade(0, "", 0x0000018bcfe5687b)},
      {"both", terms(kVerifier, at(1)), handMade(1, kVerifier, 1)},
      {"expiry before the epoch", terms("", at(-2)), handMade(0, "", 0xfffffffffffffffe)},
      // Parts of a millisecond are dropped, so the stored moment is never later than asked.
      {"expiry between milliseconds", terms("", at(5) + std::chrono::microseconds(999)),
       handMade(0, "", 5)},
      {"expiry a part of a millisecond before the epoch",
       terms("", at(0) - std::chrono::microseconds(1)), handMade(0, "", 0xffffffffffffffff)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Result<std::string> encoded = EncodeItemTrailer(test.Terms);
    ASSERT_TRUE(encoded.ok()) << encoded.error().Message;
    EXPECT_EQ(encoded.value().size(), kItemTrailerSize);
    EXPECT_EQ(encoded.value(), test.Expected);
  }
}

TEST(ItemTrailer, RefusesAVerifierOfAnotherLength) {
  // Lengths on both sides of 32. Zero is left out because an empty verifier is valid and means
  // that there is none.
  for (std::size_t size : {1, 31, 33, 64}) {
    Result<std::string> encoded = EncodeItemTrailer({std::string(size, 'v'), std::nullopt});
    ASSERT_FALSE(encoded.ok()) << size;
    EXPECT_EQ(encoded.error().Kind, ErrorKind::kInvalidInput);
    EXPECT_NE(encoded.error().Message.find("not " + std::to_string(size)), std::string::npos)
        << encoded.error().Message;
  }
}

TEST(ItemTrailer, DecodesWhatItEncodes) {
  // The times are whole milliseconds, because encoding drops anything finer and the decoded time
  // would then differ.
  const ItemTerms cases[] = {
      {},
      {kVerifier, std::nullopt},
      {"", at(1700000000123)},
      {kVerifier, at(-86400000)},
      {std::string(32, '\0'), at(0)},
  };
  for (const ItemTerms& terms : cases) {
    std::string trailer = EncodeItemTrailer(terms).value();
    // A tail is the file's last bytes: what comes before the trailer is not looked at.
    Result<std::optional<ItemTerms>> decoded = DecodeItemTrailer(trailer);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message;
    ASSERT_TRUE(decoded.value().has_value());
    EXPECT_EQ(decoded.value()->Verifier, terms.Verifier);
    EXPECT_EQ(decoded.value()->Expires, terms.Expires);
  }
}

TEST(ItemTrailer, TellsFilesOfEarlierVersionsAndRefusesNonsense) {
  std::string almost = handMade(0, "", kNone);
  // The eighth byte from the end is the NUL that opens the mark. With it changed, the text
  // "glimra" and the version byte still stand at the end, but they no longer make a trailer.
  almost[almost.size() - 8] = 'x';
  struct Case {
    const char* Name;
    std::string Tail;
    bool Legacy;  // No trailer: all of the file is body.
  };
  // Once the tail ends in the mark and a version byte it must be a valid trailer, whatever its
  // length, or it is refused; without the mark it is all body. The expiry cases are times in
  // milliseconds that would overflow when converted to the clock's finer unit.
  const Case cases[] = {
      {"empty file", "", true},
      {"envelope text", "glimra-envelope v1\nAAAA==\n", true},
      {"text a full trailer long", std::string(kItemTrailerSize, 'e'), true},
      {"ends with the magic but for its NUL byte", almost, true},
      {"the magic's mark alone", std::string("\0glimr", 6), true},
      {"cut short", std::string("\0glimra\x01", 8), false},
      {"one byte short", handMade(0, "", kNone).substr(1), false},
      {"unknown flags", handMade(2, "", kNone), false},
      {"flags with more bits", handMade(3, kVerifier, kNone), false},
      {"verifier bytes without the flag", handMade(0, kVerifier, kNone), false},
      {"expiry beyond the clock", handMade(0, "", kNone - 1), false},
      {"expiry before the clock", handMade(0, "", 0x8000000000000000), false},
      {"a later version", handMade(0, "", kNone, '\x02'), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    Result<std::optional<ItemTerms>> decoded = DecodeItemTrailer(test.Tail);
    if (test.Legacy) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().Message;
      // Success with an empty optional means that there is no trailer, which a caller must not
      // treat as an error or as terms with empty fields.
      EXPECT_FALSE(decoded.value().has_value());
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().Kind, ErrorKind::kInvalidInput);
    }
  }
}

TEST(ItemTrailer, AnItemIsExpiredFromItsMomentOn) {
  const Clock::time_point now = at(1700000000000);
  struct Case {
    std::optional<Clock::time_point> Expires;
    bool Expired;
  };
  // The moment itself already counts as expired: one nanosecond before it the item is still valid.
  // An item without an expiry never expires.
  const Case cases[] = {
      {std::nullopt, false},
      {now + std::chrono::nanoseconds(1), false},
      {now, true},
      {now - std::chrono::nanoseconds(1), true},
      {Clock::time_point::min(), true},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(IsExpired({"", test.Expires}, now), test.Expired)
        << (test.Expires ? (*test.Expires - now).count() : std::numeric_limits<long>::max());
  }
}

}  // namespace
}  // namespace glimra::store
