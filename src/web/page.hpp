#pragma once

#include <span>
#include <string_view>

namespace glimra::web {

// One file of the web page, compiled into the binary.
struct Asset {
  std::string_view Path;          // The path it is served under, e.g. "/" or "/app.<digest>.js".
  std::string_view ContentType;   // The value of "Content-Type".
  std::string_view CacheControl;  // The value of "Cache-Control".
  std::string_view Body;
};

// The page and every file it loads. The page is served at "/" and must be checked again on every
// visit; the others carry a digest of their contents in their path and may be kept for good.
std::span<const Asset> Assets();

// Returns the asset served at `path` (the request's path without its query), or null.
const Asset* FindAsset(std::string_view path);

// The header lines, each ending in CRLF, that every reply carrying an asset sends besides its
// content type and caching: the page may load only its own files, talk only to its own origin,
// never be framed, and never tell another site where a visitor came from.
inline constexpr std::string_view kPageHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n";

}  // namespace glimra::web
