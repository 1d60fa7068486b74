#!/usr/bin/env bash
# Install the Debian packages that building and testing need, and only those
# that are missing: on a ready machine this installs nothing and needs no network.
set -euo pipefail

packages=(
  cmake g++ make pkg-config     # build
  libtalloc-dev                 # hierarchical memory contexts
  libgtest-dev                  # unit tests
  clang libclang-rt-14-dev      # fuzz targets (libFuzzer) and sanitizer runtime
  valgrind                      # memcheck of the programs
  libbenchmark-dev              # make bench
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
