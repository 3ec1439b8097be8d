/*
 * Checks how a peer's address is read, from plain text or from a forwarding header, and how
 * AddressShare caps the holds one source may have at a time. An address goes into Take, which
 * gives an optional Hold: empty when the source has used its share, otherwise a place that stays
 * taken until the hold is destroyed. The tests therefore keep holds in variables while they probe
 * the limit.
 */
#include "server/address_share.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace glimra::server {
namespace {

// Parses text that must be valid. A failure is recorded with the text but does not end the test,
// so a default address stands in rather than reading an empty optional.
PeerAddress address(const char* text) {
  std::optional<PeerAddress> parsed = ParsePeerAddress(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(PeerAddress{});
}

TEST(AddressShare, ReadsAddressesOfBothFamiliesAndNothingElse) {
  EXPECT_EQ(address("192.0.2.7"), address("::ffff:192.0.2.7"));
  EXPECT_EQ(address("192.0.2.7"), PeerAddressOfV4({192, 0, 2, 7}));
  EXPECT_NE(address("2001:db8::1"), address("2001:db8::2"));
  for (const char* text : {"", "192.0.2.256", "192.0.2", "2001:db8:::1", "example.org",
                           "192.0.2.7/32", " 192.0.2.7", "2001:db8::1%lo"}) {
    EXPECT_FALSE(ParsePeerAddress(text)) << text;
  }
}

TEST(AddressShare, AForwardedAddressIsTheLastEntryOfItsHeader) {
  struct Case {
    const char* Value;
    const char* Address;  // Null when the header names none.
  };
  const Case cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"198.51.100.1, 203.0.113.5", "203.0.113.5"},
      {"spoofed, 203.0.113.5 ", "203.0.113.5"},
      {"2001:db8::7", "2001:db8::7"},
      {"[2001:db8::7]", "2001:db8::7"},
      {"203.0.113.5, unknown", nullptr},
      {"203.0.113.5:4711", nullptr},
      {"", nullptr},
      {",", nullptr},
  };
  for (const Case& test : cases) {
    std::optional<PeerAddress> forwarded = ForwardedPeerAddress(test.Value);
    if (test.Address == nullptr) {
      EXPECT_FALSE(forwarded) << test.Value;
    } else {
      EXPECT_EQ(forwarded, address(test.Address)) << test.Value;
    }
  }
}

TEST(AddressShare, EachSourceHoldsItsShareAndNoMore) {
  struct Case {
    const char* Name;
    const char* First;   // Holds the whole share of two.
    const char* Second;  // Then asks for one more.
    bool Room;           // Whether the second has room.
  };
  // An IPv6 source is its /64, so the first four groups decide. ::c000:207 ends in the bytes 192,
  // 0, 2, 7 but lacks the ffff group of a mapped address, so it stays a separate IPv6 source.
  const Case cases[] = {
      {"the same IPv4 address", "192.0.2.7", "192.0.2.7", false},
      {"another IPv4 address", "192.0.2.7", "192.0.2.8", true},
      {"an IPv4 address, as IPv4-mapped IPv6", "192.0.2.7", "::ffff:192.0.2.7", false},
      {"another host of the same IPv6 /64", "2001:db8:0:1::1", "2001:db8:0:1:ffff::9", false},
      {"the next IPv6 /64", "2001:db8:0:1::1", "2001:db8:0:2::1", true},
      {"an IPv6 address that ends like the IPv4 one", "192.0.2.7", "::c000:207", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    AddressShare share(2, {});
    std::optional<AddressShare::Hold> one = share.Take(address(test.First));
    std::optional<AddressShare::Hold> two = share.Take(address(test.First));
    ASSERT_TRUE(one && two);
    EXPECT_FALSE(share.Take(address(test.First)));
    // A hold given here is a temporary that ends with the statement, so it takes no room from the
    // steps below.
    EXPECT_EQ(share.Take(address(test.Second)).has_value(), test.Room);
    // A hold let go gives the room back, once.
    one.reset();
    std::optional<AddressShare::Hold> three = share.Take(address(test.First));
    EXPECT_TRUE(three);
    EXPECT_FALSE(share.Take(address(test.First)));
  }
}

TEST(AddressShare, TrustedAddressesAndAShareOfZeroCountNothing) {
  AddressShare trusting(1, {address("10.0.0.2"), address("fd00::2")});
  // Every hold is kept, since holds dropped in each round would never fill even a share of 1.
  std::vector<AddressShare::Hold> holds;
  for (int i = 0; i < 100; ++i) {
    for (const char* trusted : {"10.0.0.2", "fd00::2"}) {
      std::optional<AddressShare::Hold> hold = trusting.Take(address(trusted));
      ASSERT_TRUE(hold);
      holds.push_back(std::move(*hold));
    }
  }
  // Trust is for the address named, not its neighbours of the same /64.
  std::optional<AddressShare::Hold> neighbour = trusting.Take(address("fd00::3"));
  EXPECT_TRUE(neighbour);
  // fd00::3 holds the only place of the /64 it has in common with fd00::4.
  EXPECT_FALSE(trusting.Take(address("fd00::4")));

  AddressShare unlimited(0, {});
  for (int i = 0; i < 100; ++i) {
    std::optional<AddressShare::Hold> hold = unlimited.Take(address("192.0.2.7"));
    ASSERT_TRUE(hold);
    holds.push_back(std::move(*hold));
  }
}

TEST(AddressShare, AHoldMovedIsLetGoOnce) {
  AddressShare share(1, {});
  std::optional<AddressShare::Hold> taken = share.Take(address("192.0.2.7"));
  ASSERT_TRUE(taken);
  {
    // The place now belongs to this variable and is given back at the end of the block.
    AddressShare::Hold moved = std::move(*taken);
    taken.reset();  // The moved-from hold lets nothing go.
    EXPECT_FALSE(share.Take(address("192.0.2.7")));
  }
  std::optional<AddressShare::Hold> again = share.Take(address("192.0.2.7"));
  EXPECT_TRUE(again);
  EXPECT_FALSE(share.Take(address("192.0.2.7")));
}

}  // namespace
}  // namespace glimra::server
