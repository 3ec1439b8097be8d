#pragma once

#include "common/result.hpp"
#include "server/config.hpp"
#include "server/item_store.hpp"

namespace glimra::server {

// The listen address as the banner shows it: ":" + port, or the bind address and the port.
std::string ListenAddress(const Config& config);

// Serves HTTP/1.1 on the configured port with the drop routes, on a small pool of threads, every
// connection concurrently. Returns only when the listening socket cannot be opened; the error's
// message is the system's text, ready for the fatal log line.
Result<void> Serve(const Config& config, const ItemStore& store);

}  // namespace glimra::server
