#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# A program that defines its own lookup() (and in46a_inc(), ippool_hashadd(),
# ippool_hashdel()) still gets the library's results: the shared libgwcore
# binds its calls of its own functions inside itself. Builds own_lookup.c
# twice against a temporary install through pkg-config, with and without
# those functions, and compares what the library computed; the program's own
# call must reach its own lookup() (42), so that the comparison is known to
# have it in effect, and the library must call none of the program's
# functions.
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
	[ "$form" = own ] && def=(-DOWN_FUNCTIONS)
	"$cc" -std=c11 -Wall -Wextra -Werror "${extra[@]}" "${def[@]}" -o "$prefix/$form" \
		"$srcdir/own_lookup.c" "${flags[@]}"
	LD_LIBRARY_PATH=$prefix/$libdir "$prefix/$form" >"$prefix/$form.out"
done
cat "$prefix/own.out"
grep -qx 'program.s lookup("abc"): 42' "$prefix/own.out" ||
	{ echo "FAILED: the program's own lookup() is not in effect"; exit 1; }
grep -qx 'program.s lookup("abc"): 42' "$prefix/library.out" &&
	{ echo "FAILED: the library's lookup() gives 42"; exit 1; }
if ! diff -u <(grep -v "^program" "$prefix/library.out") <(grep -v "^program" "$prefix/own.out"); then
	echo "FAILED: a program's own functions change what the library computes"
	exit 1
fi
grep -qx 'the program.s functions called by the library: 0' "$prefix/own.out" ||
	{ echo "FAILED: the library called the program's functions"; exit 1; }
grep -qx 'pool built, allocated from, searched and released: yes' "$prefix/own.out" ||
	{ echo "FAILED: the pool round failed"; exit 1; }
echo "the library's results with the program's own lookup() and kin in place"
