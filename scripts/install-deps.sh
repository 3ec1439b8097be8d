#!/usr/bin/env bash
# Installs the Debian packages glimra needs to build and test. Safe to run again: it installs only
# what is missing and refreshes the package lists only when it has something to install.
set -euo pipefail

packages=(
  cmake
  ninja-build
  g++
  make
  libboost1.81-dev
  libboost-json1.81-dev
  libssl-dev
  libcurl4-openssl-dev
  libgtest-dev
  libhiredis-dev
  pkg-config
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
  fonts-dejavu-core
  scdoc
  groff-base
  dpkg-dev
  file
  systemd
  strace
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
