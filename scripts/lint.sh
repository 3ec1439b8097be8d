#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy over every source file in src/, against the compile
# commands of the build in BUILD_DIR (default: build). Prints the findings in the project's own
# files and fails when there is any; what the checks find inside library headers is not ours.
# A room's headers are included through its include root in the build tree
# (BUILD_DIR/src/<room>/include/<room> -> src/<room>): their findings are named by the file in src/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
findings=$(git ls-files 'src/*.cpp' |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null |
  sed -E "s#^[^ :]*/src/([a-z_]+)/include/\1/#$(pwd)/src/\1/#" |
  grep -E "^$(pwd)/src/.*: (warning|error):" | sort -u || true)
if [[ -n $findings ]]; then
  echo "$findings"
  exit 1
fi
echo "lint: no findings in src/"
