#!/usr/bin/env bash
# Installs the Debian packages glimra needs, in one of two sets:
#   install-deps.sh build   what building, installing and packaging the daemon needs (make run,
#                           make install, make package);
#   install-deps.sh [all]   that and the test bench: the tests' libraries and Redis server, the
#                           browsers of the page's tests and the Node packages of the Firefox test
#                           (from tests/web/package-lock.json), fuzzing, load tools, the
#                           reverse proxies of the proxy test and the packaging checks (make test,
#                           make fuzz, make bench*, make lint).
#   install-deps.sh --list SET   prints the packages of a set, one per line, and installs nothing.
# Safe to run again: it installs only what is missing, refreshes the package lists only when it
# has something to install, and installs the Node packages again only when the lock file is newer
# than what was installed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build_packages=(
  cmake
  ninja-build
  g++
  make
  libboost1.81-dev
  libboost-json1.81-dev
  libssl-dev
  libcurl4-openssl-dev
  libhiredis-dev
  libqrencode-dev
  pkg-config
  scdoc
  dpkg-dev
  file
)

bench_packages=(
  libgtest-dev
  redis-server
  libbenchmark-dev
  clang-tidy
  clang
  libclang-rt-14-dev
  wrk
  openssl
  time
  chromium
  chromium-driver
  python3-selenium
  firefox-esr
  fonts-dejavu-core
  groff-base
  systemd
  strace
  lintian
  nginx
  haproxy
  zbar-tools
)

list=false
if [ "${1:-}" = "--list" ]; then
  list=true
  shift
fi
set_name=${1:-all}
case "$set_name" in
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${bench_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [--list] [build|all]" >&2
    exit 2
    ;;
esac
if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

# Node and npm run the Firefox test. A machine that already has them (from whatever source) keeps
# them: Debian's npm would conflict with a nodejs package that bundles its own.
if [ "$set_name" = all ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]} > 0)); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  # Services such as nginx, haproxy and redis-server start themselves from their postinst; the
  # tests start their own on loopback ports. Where no policy says otherwise, one that refuses every
  # start (exit 101) is in place for the install only.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    trap '"${sudo[@]}" rm -f "$policy"' EXIT
  fi
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Firefox test's Node packages, exactly as locked. npm writes node_modules/.package-lock.json
# last, so its absence also catches an install that stopped halfway. No package's install script
# runs: none is needed, and puppeteer-core downloads no browser.
if [ "$set_name" != all ]; then
  exit 0
fi
web="$root/tests/web"
installed="$web/node_modules/.package-lock.json"
if [ ! -e "$installed" ] || [ "$web/package-lock.json" -nt "$installed" ]; then
  echo "Installing the Node packages of tests/web from its lock file"
  (cd "$web" && npm ci --ignore-scripts --no-audit --no-fund)
fi
