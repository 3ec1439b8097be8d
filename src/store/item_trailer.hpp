#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/store.hpp"

namespace glimra::store {

// The terms of an item of the directory store, kept in the item's own file as a trailer of fixed
// length after its body, so that the item and its terms appear in one rename and vanish in one
// unlink. Every item the store makes has one, even with no terms, so a body is never taken for a
// trailer. The layout, in order:
//
//   1 byte    flags: 1 when a verifier is present, 0 when not; nothing else is allowed
//   32 bytes  the verifier, or zeros when there is none
//   8 bytes   the expiry in milliseconds since the Unix epoch, signed, big-endian; the largest
//             value means none (no moment a clock of the store can hold comes near it)
//   8 bytes   kItemTrailerMagic
//
// The magic starts with a NUL byte, which the text of a sealed envelope never holds, and ends
// with the format's version. A file whose last bytes are not the magic, whatever its version,
// was written by an earlier version of the store: all of it is the body, and it has no terms.
// The one ambiguity: such an earlier file whose own last bytes happen to look like the magic is
// read as having a trailer. The client uploads envelopes, which cannot end so; only bytes an
// uploader crafted to, or a file put there by other hands, could, and then it is that item alone
// that is misread (cut short, refused, or kept for a token). A trailer of another version is refused rather than read as
// body, so that a store never hands out an item of a later version without its terms.
inline constexpr std::string_view kItemTrailerMagic{"\0glimra\x01", 8};
inline constexpr std::size_t kItemVerifierSize = 32;
inline constexpr std::size_t kItemTrailerSize =
    1 + kItemVerifierSize + 8 + kItemTrailerMagic.size();

// The trailer that stores `terms`. Fails with kInvalidInput when the verifier is neither empty
// nor kItemVerifierSize bytes long.
Result<std::string> EncodeItemTrailer(const ItemTerms& terms);

// Reads the terms from the last bytes of an item's file: `tail` is its last kItemTrailerSize
// bytes, or all of it when it is shorter. Gives nothing when `tail` does not end with the magic
// of any version (a file of an earlier version, without terms); the terms otherwise. Fails with
// kInvalidInput when it ends with the magic but the rest is no trailer: another version, too
// short, unknown flags, verifier bytes without the flag, or an expiry the clock cannot hold.
Result<std::optional<ItemTerms>> DecodeItemTrailer(std::string_view tail);

// Whether an item with `terms` is dead at `now`: it has an expiry, and that moment has come.
bool IsExpired(const ItemTerms& terms, std::chrono::system_clock::time_point now);

}  // namespace glimra::store
