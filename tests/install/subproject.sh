#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The tree as a subproject (add_subdirectory) of the parent project in
# subproject/: configuring needs no GoogleTest (it is made unfindable), the
# build makes the library and the parent's programs and nothing else of the
# tree (no test, program, fuzz or benchmark target), the parent's own code
# is compiled without the tree's flags (warnings, -Werror), and the parent's install holds
# only the parent's programs. Catches options that default to on in a
# subproject, target names that collide with a parent's, global compile
# options, and install rules that leak into the parent's install.
#
# usage: subproject.sh <source dir of the tree> <parent project dir>
# Environment: CMAKE, CC, CXX.
set -euo pipefail

src=$1
parent=$2
cmake_cmd=${CMAKE:-cmake}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-sub.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
	echo "FAILED: $*"
	exit 1
}

"$cmake_cmd" -S "$parent" -B "$tmp/build" -DGWCORE_SOURCE_DIR="$src" \
	-DCMAKE_C_COMPILER="${CC:-cc}" -DCMAKE_CXX_COMPILER="${CXX:-c++}" \
	-DGWCORE_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
	-DCMAKE_INSTALL_PREFIX="$tmp/prefix" >"$tmp/configure.log" 2>&1 ||
	{ cat "$tmp/configure.log"; fail "configuring the parent project"; }
"$cmake_cmd" --build "$tmp/build" --parallel 4 >"$tmp/build.log" 2>&1 ||
	{ cat "$tmp/build.log"; fail "building the parent project"; }

# The tree's warnings, -Werror and other flags on its own sources only.
commands=$tmp/build/compile_commands.json
grep -q '"command".*-Werror.*-Wshadow\|"command".*-Wshadow.*-Werror' "$commands" ||
	fail "the tree's own sources are not compiled with its warnings and -Werror"
if grep -E '"command".*parent\.(c|cpp)"?' "$commands" | grep -E -- '-Werror|-Wshadow|-Wall|-ffile-prefix-map'; then
	fail "the tree's compile options reach the parent's own sources"
fi
built=$(cd "$tmp/build" && find . -type f -executable ! -path '*/CMakeFiles/*' ! -name '*.so*' | sort)
[ "$built" = "$(printf './parent_cxx\n./parent_shared\n./parent_static')" ] ||
	fail "built executables other than the parent's: $(echo $built)"
for p in parent_shared parent_static parent_cxx; do
	LD_LIBRARY_PATH=$tmp/build/gwcore "$tmp/build/$p" || fail "$p"
done
"$cmake_cmd" --install "$tmp/build" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "install"; }
installed=$(cd "$tmp/prefix" && find . -type f | sort)
[ "$installed" = "$(printf './bin/parent_cxx\n./bin/parent_shared\n./bin/parent_static')" ] ||
	fail "the parent's install holds more than its programs: $(echo $installed)"
echo "as a subproject: the library alone built, nothing of it installed"
