#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The C and the C++ program of README.md, taken from its first ```c and
# first ```cpp block, built with the README's pkg-config line and with its
# CMake lines (its first ```cmake block, in a project around it) against the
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

# The README's CMake lines name the targets hello (C) and hello_cxx (C++);
# the project around them adds only what every project has.
block cmake >"$work/readme.cmake"
[ -s "$work/readme.cmake" ] || fail "no \`\`\`cmake block in $readme"
mkdir -p "$work/cmake"
{
	echo "cmake_minimum_required(VERSION 3.21)"
	echo "project(readme C CXX)"
	if [ -n "$extra" ]; then
		echo "add_compile_options($extra)"
		echo "add_link_options($extra)"
	fi
	echo "add_executable(hello $work/hello.c)"
	echo "add_executable(hello_cxx $work/hello.cpp)"
	echo "set_target_properties(hello PROPERTIES C_STANDARD 11)"
	echo "set_target_properties(hello_cxx PROPERTIES CXX_STANDARD 17)"
	cat "$work/readme.cmake"
} >"$work/cmake/CMakeLists.txt"
{
	PKG_CONFIG_PATH=$pcdir "$cmake" -S "$work/cmake" -B "$work/cmake/build" \
		-DCMAKE_PREFIX_PATH="$work/prefix" \
		-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" &&
		"$cmake" --build "$work/cmake/build"
} >"$work/cmake.log" 2>&1 ||
	{ cat "$work/cmake.log"; fail "the README's CMake lines do not build the programs"; }
cp "$work/cmake/build/hello" "$work/hello_c_cmake"
cp "$work/cmake/build/hello_cxx" "$work/hello_cxx_cmake"

# program|expected standard output|expected standard error
c_out='allocated 192.168.100.1\nallocated 192.168.100.2\nrefused with GTP cause 211\n'
cxx_out='leased 192.168.100.1 and 192.168.100.2\nthird refused with GTP cause 211\n'
reason='No more IP addresses available\n'
cases=(
	"hello_c|$c_out|$reason"
	"hello_cxx|$cxx_out|$reason"
	"hello_c_cmake|$c_out|$reason"
	"hello_cxx_cmake|$cxx_out|$reason"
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
[ $status -eq 0 ] && echo "release.readme: both programs of README.md build with pkg-config and CMake and print what it says"
exit $status
