/*
 * Turns the text of an address into its host and port and back: parsing splits at the last colon
 * and takes the brackets off an IPv6 host, showing puts them on again.
 */
#include "server/listen_address.hpp"

#include <charconv>
#include <system_error>

namespace glimra::server {

std::optional<AdminEndpoint> ParseAdminAddress(std::string_view text) {
  // "[::1]:9000" splits into "[::1]" and "9000". A bare "::1" splits into ":" and "1", and the
  // colon left in the host refuses it.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // An IPv6 host must be in brackets.
  }
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit without an error, so the check of `end` is what
  // refuses "80x".
  if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size() ||
      number > 65535 || (port.size() > 1 && port.front() == '0')) {
    return std::nullopt;
  }
  return AdminEndpoint{std::string(host), static_cast<std::uint16_t>(number)};
}

std::string ShownAddress(std::string_view host, std::string_view port) {
  // Built by append: g++ 12 at -O3 takes "[" + std::string for overlapping copies
  // (-Werror=restrict).
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string shown;
  shown.reserve(host.size() + port.size() + 3);
  if (bracketed) shown += '[';
  shown += host;
  if (bracketed) shown += ']';
  shown += ':';
  shown += port;
  return shown;
}

}  // namespace glimra::server
