#!/bin/sh
# Write the binary-interface baseline of every shared library to abi/:
#   scripts/abi-baseline.sh [build dir]       (default: build-abi)
# It configures the default preset in the build dir if needed, builds the
# libraries and records each one with abidw (Debian package abigail-tools).
# Run it only for a deliberate change of the interface, and commit abi/ with
# that change: the test suite (abi.*) compares every build with these files.
set -eu

cd "$(dirname "$0")/.."
build=${1:-build-abi}
libs="gwpool gwaddr gwdebug gwstartup tessel velacore gwlease"

command -v abidw >/dev/null 2>&1 || {
	echo "abidw not found: apt-get install abigail-tools" >&2
	exit 1
}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build" >/dev/null
targets=
for l in $libs; do targets="$targets ${l}_shared"; done
# shellcheck disable=SC2086
cmake --build "$build" --target $targets >/dev/null

mkdir -p abi
for l in $libs; do
	so=$(find "$build" -name "lib$l.so.0" -path "*/lib$l.so.0" | head -n 1)
	[ -n "$so" ] || { echo "lib$l.so.0 not built in $build" >&2; exit 1; }
	abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms \
		--type-id-style hash "$so" >"abi/lib$l.abi"
	echo "abi/lib$l.abi"
done
