#pragma once

#include <string_view>

namespace glimra {

// The headers of the drop protocol beyond plain HTTP. Each is optional: a daemon or client that
// knows none of them works with one that does, as before (an item uploaded without a verifier is
// taken by anybody who knows its id, and cannot be deleted).

// Upload request: the verifier of the drop's take token (padded base64url of its SHA-256 digest).
inline constexpr std::string_view kVerifierHeader = "X-Glimra-Verifier";
// Upload request: how long the sender wants the drop kept at most, as a duration ("2h", "90m").
inline constexpr std::string_view kExpireAfterHeader = "X-Glimra-Expire-After";
// Upload reply (200): when the drop dies at the latest, in RFC 3339 UTC ("2026-12-16T03:00:00Z").
inline constexpr std::string_view kExpiresHeader = "X-Glimra-Expires";
// Upload reply (413): the daemon's cap on an upload body, in bytes.
inline constexpr std::string_view kMaxSizeHeader = "X-Glimra-Max-Size";
// Take (GET) and delete (DELETE) request: the drop's take token, padded base64url.
inline constexpr std::string_view kTokenHeader = "X-Glimra-Token";
// Take and delete request of a passphrase drop: the take token of the drop key, padded base64url.
inline constexpr std::string_view kKeyTokenHeader = "X-Glimra-Key-Token";

}  // namespace glimra
