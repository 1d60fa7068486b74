#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# A program that defines its own lookup() still gets the library's hash from
# ippool_hash(): the shared libgwcore binds its calls of its own functions
# inside itself. Builds own_lookup.c twice against a temporary install
# through pkg-config, with and without its own lookup(), and compares the
# hashes; the program's own calls must reach its own function (42), so that
# the comparison is known to have one in effect.
#
# usage: own_lookup.sh <build dir> <source dir> <libdir> <includedir>
# Environment: CMAKE, CC, PKG_CONFIG, GW_EXTRA_FLAGS (as the other install tests).
set -euo pipefail

build=$1
srcdir=$2
libdir=$3
cc=${CC:-cc}
pkg_config=${PKG_CONFIG:-pkg-config}
read -r -a extra <<<"${GW_EXTRA_FLAGS:-}"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-lookup.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$prefix/install.log" ||
	{ cat "$prefix/install.log"; exit 1; }
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
read -r -a flags <<<"$("$pkg_config" --cflags --libs gwcore)"

for form in library own; do
	def=()
	[ "$form" = own ] && def=(-DOWN_LOOKUP)
	"$cc" -std=c11 -Wall -Wextra -Werror "${extra[@]}" "${def[@]}" -o "$prefix/$form" \
		"$srcdir/own_lookup.c" "${flags[@]}"
	LD_LIBRARY_PATH=$prefix/$libdir "$prefix/$form" >"$prefix/$form.out"
done
cat "$prefix/own.out"
grep -qx 'program.s lookup("abc"): 42' "$prefix/own.out" ||
	{ echo "FAILED: the program's own lookup() is not in effect"; exit 1; }
grep -qx 'program.s lookup("abc"): 42' "$prefix/library.out" &&
	{ echo "FAILED: the library's lookup() gives 42"; exit 1; }
if ! diff -u <(grep ippool_hash "$prefix/library.out") <(grep ippool_hash "$prefix/own.out"); then
	echo "FAILED: a program's own lookup() changes what ippool_hash() returns"
	exit 1
fi
echo "ippool_hash() is the library's with the program's own lookup() in place"
