/*
 * Packs an item's terms into the 49 bytes that close its file, unpacks them again, and tells
 * whether an expiry has come. Writer and reader share the offsets below, so a change of layout
 * concerns both. The reader starts at the end: the magic tells whether there is a trailer, and
 * version, length and flags are checked before the expiry is read.
 */
#include "store/item_trailer.hpp"

#include <cstdint>
#include <limits>

namespace glimra::store {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

constexpr std::size_t kFlagsAt = 0;
constexpr std::size_t kVerifierAt = 1;
constexpr std::size_t kExpiryAt = kVerifierAt + kItemVerifierSize;
constexpr std::size_t kMagicAt = kExpiryAt + 8;
// The offsets come to 0, 1, 33 and 41, and 41 + 8 gives 49; the build stops when they and the
// header's size disagree.
static_assert(kMagicAt + kItemTrailerMagic.size() == kItemTrailerSize);

constexpr unsigned char kHasVerifier = 1;
constexpr std::int64_t kNoExpiry = std::numeric_limits<std::int64_t>::max();

}  // namespace

Result<std::string> EncodeItemTrailer(const ItemTerms& terms) {
  if (!terms.Verifier.empty() && terms.Verifier.size() != kItemVerifierSize) {
    std::string message("a verifier must be ");
    message.append(std::to_string(kItemVerifierSize)).append(" bytes long, not ");
    message.append(std::to_string(terms.Verifier.size()));
    return Error::InvalidInput(std::move(message));
  }
  // The zeros already are the flags and verifier bytes that the reader demands of an item without
  // a verifier.
  std::string trailer(kItemTrailerSize, '\0');
  if (!terms.Verifier.empty()) {
    trailer[kFlagsAt] = static_cast<char>(kHasVerifier);
    trailer.replace(kVerifierAt, kItemVerifierSize, terms.Verifier);
  }
  std::int64_t expiry = kNoExpiry;
  if (terms.Expires) {
    // Rounds down, before the epoch too, so an item may expire a fraction of a millisecond early
    // but never late: 1999.6 ms is stored as 1999.
    expiry = std::chrono::floor<milliseconds>(terms.Expires->time_since_epoch()).count();
  }
  auto bits = static_cast<std::uint64_t>(expiry);
  for (std::size_t i = 0; i < 8; ++i) {
    trailer[kExpiryAt + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
  }
  trailer.replace(kMagicAt, kItemTrailerMagic.size(), kItemTrailerMagic);
  return trailer;
}

Result<std::optional<ItemTerms>> DecodeItemTrailer(std::string_view tail) {
  // The magic without its last byte, the version, tells a trailer of any version.
  std::string_view mark = kItemTrailerMagic.substr(0, kItemTrailerMagic.size() - 1);
  // The size is tested first: with a tail under 8 bytes the subtraction would wrap around.
  if (tail.size() < kItemTrailerMagic.size() ||
      tail.substr(tail.size() - kItemTrailerMagic.size(), mark.size()) != mark) {
    return std::optional<ItemTerms>();
  }
  // Comes before the length check, so that a short tail of another version is refused for its
  // version.
  if (tail.back() != kItemTrailerMagic.back()) {
    std::string message("the item's trailer is of an unknown version ");
    message.append(std::to_string(static_cast<unsigned char>(tail.back())));
    return Error::InvalidInput(std::move(message));
  }
  if (tail.size() < kItemTrailerSize) {
    return Error::InvalidInput("the item's trailer is cut short");
  }
  std::string_view trailer = tail.substr(tail.size() - kItemTrailerSize);
  auto flags = static_cast<unsigned char>(trailer[kFlagsAt]);
  std::string_view verifier = trailer.substr(kVerifierAt, kItemVerifierSize);
  if (flags != 0 && flags != kHasVerifier) {
    return Error::InvalidInput("the item's trailer has unknown flags");
  }
  if (flags == 0 && verifier.find_first_not_of('\0') != std::string_view::npos) {
    return Error::InvalidInput("the item's trailer holds a verifier it does not announce");
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Without the cast, a byte such as 0xe8 in a signed char would set all the bits above it.
    bits = (bits << 8) | static_cast<unsigned char>(trailer[kExpiryAt + i]);
  }
  auto expiry = static_cast<std::int64_t>(bits);

  ItemTerms terms;
  if (flags == kHasVerifier) terms.Verifier.assign(verifier);
  if (expiry != kNoExpiry) {
    // The store's clock counts in units finer than milliseconds, so it holds a narrower range.
    constexpr std::int64_t kLatest =
        std::chrono::floor<milliseconds>(Clock::duration::max()).count();
    constexpr std::int64_t kEarliest =
        std::chrono::ceil<milliseconds>(Clock::duration::min()).count();
    // Both bounds are rounded inwards, so the conversion to the clock's finer units below cannot
    // overflow.
    if (expiry > kLatest || expiry < kEarliest) {
      return Error::InvalidInput("the item's trailer has an expiry out of the clock's range");
    }
    terms.Expires = Clock::time_point(milliseconds(expiry));
  }
  return std::optional<ItemTerms>(std::move(terms));
}

bool IsExpired(const ItemTerms& terms, std::chrono::system_clock::time_point now) {
  // An expiry equal to `now` counts as come.
  return terms.Expires.has_value() && *terms.Expires <= now;
}

}  // namespace glimra::store
