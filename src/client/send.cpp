#include "client/send.hpp"

namespace glimra::client {

Result<void> Send(const std::string&, const std::string&) {
  return Error::Internal("glimra send is not built yet\n");
}

}  // namespace glimra::client
