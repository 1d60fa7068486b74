#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The C and the C++ program of README.md, taken from its first ```c and
# first ```cpp block, built with the README's pkg-config line against the
# build installed into a temporary prefix, run, and their output compared
# with what README.md says they print.
#
# Usage: readme_examples.sh CMAKE BUILD_DIR README CC CXX "EXTRA_FLAGS"
set -euo pipefail

cmake=$1 build=$2 readme=$3 cc=$4 cxx=$5 extra=$6
pkg_config=${PKG_CONFIG:-pkg-config}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The lines between a line "```LANG" and the next "```", of the first block.
block() {
	awk -v lang="$1" '
		done { next }
		inside && /^```$/ { done = 1; next }
		inside { print }
		$0 == "```" lang { inside = 1 }' "$readme"
}

fail() {
	echo "release.readme: $*" >&2
	exit 1
}

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
	{ cat "$work/install.log"; fail "install into $work/prefix failed"; }
pcdir=$(dirname "$(find "$work/prefix" -name gwcore.pc | head -n 1)")
[ -n "$pcdir" ] || fail "no gwcore.pc installed"
libdir=$(PKG_CONFIG_PATH=$pcdir "$pkg_config" --variable=libdir gwcore)

block c >"$work/hello.c"
block cpp >"$work/hello.cpp"
[ -s "$work/hello.c" ] || fail "no \`\`\`c block in $readme"
[ -s "$work/hello.cpp" ] || fail "no \`\`\`cpp block in $readme"

flags=$(PKG_CONFIG_PATH=$pcdir "$pkg_config" --cflags --libs gwcore talloc)
# shellcheck disable=SC2086 # flags are words
"$cc" -std=c11 -Wall -Wextra -Werror $extra "$work/hello.c" $flags -o "$work/hello_c" ||
	fail "the C program does not compile as written"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror $extra "$work/hello.cpp" $flags -o "$work/hello_cxx" ||
	fail "the C++ program does not compile as written"

# program|expected standard output|expected standard error
cases=(
	"hello_c|allocated 192.168.100.1\nallocated 192.168.100.2\nrefused with GTP cause 211\n|No more IP addresses available\n"
	"hello_cxx|leased 192.168.100.1 and 192.168.100.2\nthird refused with GTP cause 211\n|No more IP addresses available\n"
)
status=0
for c in "${cases[@]}"; do
	IFS='|' read -r prog out err <<<"$c"
	rc=0
	LD_LIBRARY_PATH=$libdir "$work/$prog" >"$work/$prog.out" 2>"$work/$prog.err" || rc=$?
	printf "$out" >"$work/$prog.want-out"
	printf "$err" >"$work/$prog.want-err"
	if [ $rc -ne 0 ]; then
		echo "$prog: exit status $rc" >&2
		status=1
	fi
	for s in out err; do
		if ! cmp -s "$work/$prog.want-$s" "$work/$prog.$s"; then
			echo "$prog: standard $s differs from README.md's:" >&2
			diff "$work/$prog.want-$s" "$work/$prog.$s" >&2 || true
			status=1
		fi
	done
done
[ $status -eq 0 ] && echo "release.readme: both programs of README.md build and print what it says"
exit $status
