#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The ABI checks against broken copies of the tree: each kind of break that
# the interface policy names must fail them, what stays compatible must
# pass. A copy of the source tree is built (the library alone) once, then
# each case edits the copy, rebuilds the library (only what the edit
# touches), runs both checks against the committed baselines, and undoes
# its edit:
#   struct field       a field added in the middle of struct ippool_member
#   signature          a parameter of lookup() narrowed to 32 bits
#   removed function   gwcore_version() gone
#   enum value         the first two log categories swapped
#   flag macro         IPPOOL_SKIP_NETWORK 0x1 -> 0x4
#   addition           a new public function and a new macro (must pass)
#   system type        glibc's struct _IO_FILE changed in the baseline, as
#                      between Debian releases (must pass: not ours)
# and the unchanged copy rebuilt at -O0 and at -O3 (must pass: no false
# alarm from the optimiser).
#
# usage: abi_breaks.sh <source dir> <abi baseline> <constants baseline>
# Environment: CMAKE, CC, CXX.
set -euo pipefail

src=$1
abi=$2
constants=$3
cmake_cmd=${CMAKE:-cmake}
cc=${CC:-cc}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-abibreak.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
tree=$tmp/src
build=$tmp/build
mkdir "$tree"
(cd "$src" && tar cf - --exclude='./build*' --exclude=./.git .) | (cd "$tree" && tar xf -)

headers="$tree/lib/log/include $tree/lib/address/include $tree/lib/pool/include $tree/extern/velacore/include $build/lib/version/include"
status=0

configure() { # extra cmake arguments
	rm -rf "$build"
	"$cmake_cmd" -S "$tree" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="${CXX:-c++}" \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DGWCORE_BUILD_TESTS=OFF -DGWCORE_BUILD_PROGRAMS=OFF \
		-DGWCORE_INSTALL=ON "$@" >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 2; }
}

# check NAME EXPECT [baseline]: rebuild, run both checks, compare with EXPECT:
# "pass" (both pass), "abi" (the binary-interface check fails, the other
# passes) or "constants" (the reverse).
check() {
	local name=$1 expect=$2 base=${3:-$abi} got="" rc
	"$cmake_cmd" --build "$build" --parallel 4 --target gwcore gwcore_static gwcore-lease gwcore-lease_static >"$tmp/build.log" 2>&1 ||
		{ cat "$tmp/build.log"; echo "FAILED: $name: the broken copy does not build"; status=1; return; }
	rc=0
	sh "$src/scripts/abi-check.sh" "$base" "$build/libgwcore.so" >"$tmp/$name.abi" 2>&1 || rc=$?
	[ $rc -le 1 ] || { cat "$tmp/$name.abi"; echo "FAILED: $name: abidiff could not compare"; status=1; return; }
	[ $rc -eq 0 ] || got=abi
	rc=0
	# shellcheck disable=SC2086
	bash "$src/scripts/abi-constants.sh" --check "$constants" "$cc" "$cmake_cmd" "$build" include \
		$headers >"$tmp/$name.constants" 2>&1 || rc=$?
	[ $rc -le 1 ] || { cat "$tmp/$name.constants"; echo "FAILED: $name: no constants probe"; status=1; return; }
	[ $rc -eq 0 ] || got="${got:+$got+}constants"
	got=${got:-pass}
	if [ "$got" = "$expect" ]; then
		if [ "$got" = pass ]; then
			printf '%-18s both checks pass, as they must\n' "$name"
		else
			printf '%-18s caught by the %s check, as it must be\n' "$name" "$got"
		fi
	else
		printf '%-18s FAILED: failing checks "%s", wanted "%s"\n' "$name" "$got" "$expect"
		cat "$tmp/$name.abi" "$tmp/$name.constants"
		status=1
	fi
}

# edit NAME FILE SED-SCRIPT EXPECT: one case on a copy of FILE, undone after.
edit() {
	local name=$1 file=$tree/$2 script=$3 expect=$4
	cp "$file" "$tmp/saved"
	sed -i -e "$script" "$file"
	if cmp -s "$file" "$tmp/saved"; then
		echo "FAILED: $name: the edit changed nothing in $2"
		status=1
	else
		check "$name" "$expect"
	fi
	cp "$tmp/saved" "$file"
	touch "$file"
}

configure
check unchanged pass
edit "struct field" lib/pool/include/gwcore/ippool.h \
	's|^\tstruct ippool \*owner;|\tint gw_inserted;\n&|' abi
for f in lib/pool/include/gwcore/lookup.h lib/pool/lookup.cpp; do
	cp "$tree/$f" "$tmp/$(basename "$f").saved"
	sed -i 's/uint64_t length, uint64_t level)/uint64_t length, uint32_t level)/' "$tree/$f"
done
check signature abi
for f in lib/pool/include/gwcore/lookup.h lib/pool/lookup.cpp; do
	cp "$tmp/$(basename "$f").saved" "$tree/$f"
	touch "$tree/$f"
done
edit "removed function" lib/version/version.cpp '/gwcore_version/,$d' abi
edit "enum value" lib/log/include/gwcore/debug.h \
	'/^\tDIP,/{h;d};/^\tDTUN,/{G}' constants
edit "flag macro" lib/pool/include/gwcore/ippool.h \
	's/^#define IPPOOL_SKIP_NETWORK 0x1$/#define IPPOOL_SKIP_NETWORK 0x4/' constants
cp "$tree/lib/version/version.cpp" "$tmp/version.saved"
cp "$tree/lib/version/include/gwcore/version.h.in" "$tmp/version.h.saved"
printf '\nextern "C" int gwcore_added_function(void)\n{\n\treturn 1;\n}\n' >>"$tree/lib/version/version.cpp"
sed -i 's|^const char \*gwcore_version(void);|&\nint gwcore_added_function(void);\n#define GWCORE_ADDED_FLAG 0x8|' \
	"$tree/lib/version/include/gwcore/version.h.in"
"$cmake_cmd" "$build" >/dev/null
check addition pass
cp "$tmp/version.saved" "$tree/lib/version/version.cpp"
cp "$tmp/version.h.saved" "$tree/lib/version/include/gwcore/version.h.in"
"$cmake_cmd" "$build" >/dev/null

# glibc's FILE as another release has it: larger, a field renamed.
awk '/<class-decl name=.\_IO_FILE. / { sub(/size-in-bits=.[0-9]+./, "size-in-bits='"'"'1792'"'"'"); inside = 1 }
	inside && /_IO_read_end/ { sub(/_IO_read_end/, "_IO_read_end_renamed") }
	inside && /<\/class-decl>/ { inside = 0 }
	{ print }' "$abi" >"$tmp/io-changed.abi"
if cmp -s "$abi" "$tmp/io-changed.abi"; then
	echo "FAILED: the baseline has no struct _IO_FILE to change"
	status=1
else
	check "system type" pass "$tmp/io-changed.abi"
fi

for level in -O0 -O3; do
	configure "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$level -g" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$level -g"
	check "rebuilt at $level" pass
done
exit $status
