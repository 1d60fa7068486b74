#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# GWCORE_HARDENING=AUTO adds the hardening flags only where the caller gave
# none of that kind: configures the tree (the library alone) with no flags,
# with a packager's CFLAGS/CXXFLAGS, with LDFLAGS, and with both, and checks
# what the configure step decided, and that a build with the packager's flags
# compiles with them and without the tree's own stack-protector choice.
#
# usage: hardening_defaults.sh <source dir>
# Environment: CMAKE, CC, CXX.
set -euo pipefail

src=$1
cmake_cmd=${CMAKE:-cmake}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-hardening.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0

# name|CFLAGS and CXXFLAGS|LDFLAGS|decision the configure step must print
cases=(
	"none|||compile ON, link ON"
	"packager compile flags|-g -O2 -fstack-clash-protection||compile OFF, link ON"
	"packager link flags||-Wl,-z,relro|compile ON, link OFF"
	"packager both|-g -O2 -fstack-clash-protection|-Wl,-z,relro|compile OFF, link OFF"
)
n=0
for c in "${cases[@]}"; do
	IFS='|' read -r name flags ldflags want <<<"$c"
	n=$((n + 1))
	env -u CFLAGS -u CXXFLAGS -u LDFLAGS ${flags:+CFLAGS="$flags" CXXFLAGS="$flags"} ${ldflags:+LDFLAGS="$ldflags"} \
		"$cmake_cmd" -S "$src" -B "$tmp/$n" -DCMAKE_C_COMPILER="${CC:-cc}" -DCMAKE_CXX_COMPILER="${CXX:-c++}" \
		-DCMAKE_BUILD_TYPE=None -DGWCORE_BUILD_TESTS=OFF -DGWCORE_BUILD_PROGRAMS=OFF \
		-DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$tmp/$n.log" 2>&1 || { cat "$tmp/$n.log"; exit 2; }
	got=$(sed -n 's/^-- gwcore hardening: \(.*\) (GWCORE_HARDENING=AUTO)$/\1/p' "$tmp/$n.log")
	if [ "$got" = "$want" ]; then
		echo "$name: $got"
	else
		echo "FAILED: $name: '$got', wanted '$want'"
		status=1
	fi
done
# With the packager's compile flags, the library's sources are compiled with
# them as given and with nothing of the tree's hardening added.
commands=$tmp/2/compile_commands.json
grep -q 'fstack-clash-protection' "$commands" || { echo "FAILED: the packager's CFLAGS are not used"; status=1; }
if grep -q 'fstack-protector-strong\|_FORTIFY_SOURCE' "$commands"; then
	echo "FAILED: hardening flags added to the packager's"
	status=1
fi
exit $status
