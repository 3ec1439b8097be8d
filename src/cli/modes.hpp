#pragma once

namespace glimra::cli {

// Runs the program with the process's arguments and returns its exit status.
int Run(int argc, char** argv);

}  // namespace glimra::cli
