/*
 * Splits a drop link into server address, item id and key text, refusing it at the first part that
 * does not hold up. The text is trimmed and cut at "#": the left side becomes the base URL, the
 * right side is searched for its fields. Id and key are checked for form here, before a caller can
 * use them.
 */
#include "client/drop_link.hpp"

#include <optional>

#include "common/drop_facts.hpp"
#include "crypto/passphrase.hpp"
#include "crypto/random.hpp"

namespace glimra::client {
namespace {

// `prefix` must be lower case, because only `text` is folded, and only its ASCII letters.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for a character that is no hexadecimal digit, which decodeField uses to leave a stray
// "%" alone.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a name or value of a fragment field: "+" is a space, "%HH" the byte HH; a "%" without
// two hexadecimal digits stays as it is.
std::string decodeField(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a "+". It goes straight to the output, so it is not turned
      // into a space afterwards.
      decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// The value of the first field called `name` in `fragment`, or nothing.
std::optional<std::string> fieldValue(std::string_view fragment, std::string_view name) {
  while (!fragment.empty()) {
    std::size_t amp = fragment.find('&');
    std::string_view field = fragment.substr(0, amp);
    // Consumes the field before it is examined, so each `continue` still moves forward and the
    // loop ends.
    fragment.remove_prefix(amp == std::string_view::npos ? fragment.size() : amp + 1);
    if (field.empty()) continue;
    std::size_t equals = field.find('=');
    std::string_view field_name = field.substr(0, equals);
    // The name is decoded before it is compared, so "%69d=x" also counts as "id".
    if (decodeField(field_name) != name) continue;
    // A field without "=" is present with an empty value, which differs from the nothing returned
    // for a missing one.
    return decodeField(equals == std::string_view::npos ? std::string_view()
                                                        : field.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace

Result<DropLinkParts> ParseDropLink(std::string_view link) {
  while (!link.empty() && isBlank(link.front())) link.remove_prefix(1);
  while (!link.empty() && isBlank(link.back())) link.remove_suffix(1);

  // Index just past "://", 7 or 8; the trimming below must not eat into the scheme's own slashes.
  std::size_t scheme_end = 0;
  if (startsWithNoCase(link, "http://")) {
    scheme_end = 7;
  } else if (startsWithNoCase(link, "https://")) {
    scheme_end = 8;
  } else {
    return Error::InvalidInput("it does not start with http:// or https://");
  }
  std::size_t hash = link.find('#');
  std::string_view address = link.substr(0, hash);
  std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : link.substr(hash + 1);
  // The page's own address names the daemon; a query is no part of the daemon's base URL.
  address = address.substr(0, address.find('?'));
  while (address.size() > scheme_end && address.back() == '/') address.remove_suffix(1);
  if (address.size() == scheme_end || address[scheme_end] == '/') {
    return Error::InvalidInput("it names no server");
  }

  std::optional<std::string> id = fieldValue(fragment, "id");
  std::optional<std::string> key = fieldValue(fragment, "key");
  if (!id || !key) return Error::InvalidInput("it holds no drop id and key");
  if (!IsItemId(*id)) return Error::InvalidInput("its drop id is malformed");
  Result<crypto::DropKey> usable = crypto::DecodeDropKeyText(*key);
  if (!usable.ok()) return Error::InvalidInput("its key is malformed");
  // Decoding served only as a check; the caller gets the text, so the decoded copy is wiped at
  // once.
  crypto::Wipe(usable.value().Key);
  return DropLinkParts{std::string(address), std::move(*id), std::move(*key)};
}

}  // namespace glimra::client
