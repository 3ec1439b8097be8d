/*
 * Hands the command line to `Run` and exits with its result.
 */
#include "cli/modes.hpp"

int main(int argc, char** argv) { return glimra::cli::Run(argc, argv); }
