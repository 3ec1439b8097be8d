#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::client {

// What a drop link holds: the daemon's base URL, the item id and the key text.
struct DropLinkParts {
  std::string Host;
  std::string Id;
  std::string KeyText;
};

// Reads a link as `send -link` and the web page print it: the daemon's URL ("http://" or
// "https://", any letter case, a host, and any path), then "#" and a fragment of "name=value"
// fields joined by "&" that holds "id" and "key". The fragment is read as the page reads it
// (URLSearchParams): "+" is a space, "%HH" a byte, and the first field of a name counts. The host
// is the part before "#" without any query or trailing slashes, so the fragment never leaves this
// process. Blanks around the link are ignored. Fails with kInvalidInput and a short reason ("it
// does not start with http:// or https://", "it names no server", "it holds no drop id and key",
// "its drop id is malformed", "its key is malformed") when the link cannot name a drop: its id must
// have the form of an item id and its key must be one a drop can be opened with (a
// passphrase drop's "pass." key included), so that nothing is
// fetched for a mangled link.
Result<DropLinkParts> ParseDropLink(std::string_view link);

}  // namespace glimra::client
