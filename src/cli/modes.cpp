#include "cli/modes.hpp"

namespace glimra::cli {

int Run(int, char**) { return 1; }

}  // namespace glimra::cli
