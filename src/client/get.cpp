#include "client/get.hpp"

namespace glimra::client {

Result<void> Get(const std::string&, const std::string&, const std::string&) {
  return Error::Internal("glimra get is not built yet\n");
}

}  // namespace glimra::client
