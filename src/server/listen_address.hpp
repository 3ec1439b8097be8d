#pragma once

// Listen addresses as settings and messages write them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glimra::server {

// Where the admin listener listens: the host as a numeric address and the port.
struct AdminEndpoint {
  std::string Host;
  std::uint16_t Port = 0;
};

// Splits "HOST:PORT" or "[IPV6]:PORT" (the "admin_address" setting); none when there is no port,
// the port is not a number up to 65535 without leading zeros, or the host is empty.
std::optional<AdminEndpoint> ParseAdminAddress(std::string_view text);

// An address as settings and messages write it: "HOST:PORT", or "[IPV6]:PORT".
std::string ShownAddress(std::string_view host, std::string_view port);

}  // namespace glimra::server
