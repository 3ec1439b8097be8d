#include "server/daemon.hpp"

namespace glimra::server {

Result<void> Start(const std::string&) { return Error::Internal("the daemon is not built yet"); }

}  // namespace glimra::server
