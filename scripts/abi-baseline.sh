#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# Renew the interface baselines of every public library, in one command:
#   scripts/abi-baseline.sh [build dir]       (default: build-abi)
# It configures the default preset in the build dir if needed, builds the
# libraries and writes, for each one,
#   abi/lib<name>.abi            its binary interface (abidw, Debian package
#                                abigail-tools), compared by abi.<name>
#   abi/lib<name>.constants      its public macros and enum constants,
#                                compared by abi.<name>_constants
#   debian/lib<name>0.symbols    its Debian symbols file, checked by
#                                install.symbols.<name>
# Additions (a new public function, a new constant) pass the checks without
# a renewal; renew after them to record them, and for a deliberate
# incompatible change, which also needs a new soname major
# (docs/packaging.md). Commit what it writes with the change.
set -eu

cd "$(dirname "$0")/.."
build=${1:-build-abi}

command -v abidw >/dev/null 2>&1 || {
	echo "abidw not found: apt-get install abigail-tools" >&2
	exit 1
}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build" >/dev/null
cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
includedir=$(sed -n 's/^CMAKE_INSTALL_INCLUDEDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
targets=
for manifest in "$build"/public-libraries/*.sh; do
	# both forms: the constants probe installs the build
	[ -f "$manifest" ] && targets="$targets $(basename "$manifest" .sh) $(basename "$manifest" .sh)_static"
done
# shellcheck disable=SC2086
[ -z "$targets" ] || cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target $targets >/dev/null

found=0
for manifest in "$build"/public-libraries/*.sh; do
	[ -f "$manifest" ] || continue
	found=1
	name= so= abi= constants= headers= symbols= version=
	. "$manifest"
	if [ -n "$abi" ]; then
		abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms \
			--type-id-style hash "$so" >"$abi"
		echo "$abi"
	fi
	if [ -n "$constants" ]; then
		# shellcheck disable=SC2086
		bash scripts/abi-constants.sh "$constants" "$cc" cmake "$build" "$includedir" $headers
	fi
	bash scripts/debian-symbols.sh "$so" "$symbols" "$version"
done
[ "$found" -eq 1 ] || { echo "no public library described in $build/public-libraries" >&2; exit 1; }
