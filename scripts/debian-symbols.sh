#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The Debian symbols file of a public shared library, from the built library:
#   scripts/debian-symbols.sh <lib.so> <debian/<package>.symbols> <version>
# writes the file: one line per exported symbol with its version node, each
# with the upstream version that first had it (kept from the file as it
# was; a symbol new to the file gets <version>).
#   scripts/debian-symbols.sh --check <lib.so> <symbols file> <version>
# compares instead: exit 1 when the file lists a symbol the library no longer
# exports (a removal breaks programs), exit 0 otherwise; symbols the library
# exports beyond the file are listed, as dpkg-gensymbols would, and pass.
# The package name comes from the soname (libgwcore.so.0: libgwcore0); the
# development package named by Build-Depends-Package is the one of
# debian/control (beside the symbols file) that depends on it, and the check
# fails when the file names a package debian/control does not build (dpkg
# would then never tighten the dependencies of the programs built against it).
set -euo pipefail

check=0
if [ "${1:-}" = --check ]; then
	check=1
	shift
fi
[ $# -eq 3 ] || { echo "usage: $0 [--check] <lib.so> <symbols file> <version>" >&2; exit 2; }
so=$1
file=$2
version=$3

soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ -n "$soname" ] || { echo "$so has no soname" >&2; exit 2; }
base=${soname%%.so*}
major=${soname##*.so.}
case $base in
*[0-9]) package=$base-$major ;;
*) package=$base$major ;;
esac

# name@node of every defined dynamic symbol, the version nodes themselves too
# (dpkg-gensymbols lists them as NODE@NODE).
exported=$(nm -D --defined-only --with-symbol-versions "$so" |
	awk '{ s = $3; sub(/@@/, "@", s); if ($2 == "A") s = s "@" s; print s }' | sort -u)
unversioned=$(grep -v '@' <<<"$exported" || true)
[ -z "$unversioned" ] || { echo "exported without a version node: $unversioned" >&2; exit 1; }

# name@node version, from the file as it is.
listed=""
[ -f "$file" ] && listed=$(sed -n 's/^ \([^ ]*\) \(.*\)$/\1 \2/p' "$file" | sort -u)

# The packages debian/control builds, and the development package among them
# that depends on this library's.
control=$(dirname "$file")/control
[ -f "$control" ] || { echo "$control missing: the packages a symbols file names are its" >&2; exit 2; }
built=$(sed -n 's/^Package: *\([^ ]*\) *$/\1/p' "$control")
dev=$(awk -v lib="$package" '
	/^Package:/ { name = $2 }
	/^Depends:/ && name ~ /-dev$/ && (" " $0 ",") ~ ("[ ,]" lib "[ ,(]") { print name; exit }
' "$control")

if [ $check -eq 1 ]; then
	[ -f "$file" ] || { echo "$file missing: run scripts/debian-symbols.sh $so $file $version" >&2; exit 1; }
	head -1 "$file" | grep -qx "$soname $package #MINVER#" ||
		{ echo "$file: first line is not '$soname $package #MINVER#'" >&2; exit 1; }
	named=$(sed -n 's/^\* Build-Depends-Package: *\([^ ]*\) *$/\1/p' "$file")
	[ -n "$named" ] || { echo "FAILED: $file has no '* Build-Depends-Package:' line" >&2; exit 1; }
	grep -qx -- "$named" <<<"$built" ||
		{ echo "FAILED: $file: Build-Depends-Package $named is not a package $control builds ($(echo $built))" >&2; exit 1; }
	removed=$(comm -23 <(awk '{ print $1 }' <<<"$listed" | sort) <(echo "$exported"))
	added=$(comm -13 <(awk '{ print $1 }' <<<"$listed" | sort) <(echo "$exported"))
	if [ -n "$added" ]; then
		echo "exported but not yet in $file (renew it with scripts/debian-symbols.sh):"
		sed 's/^/  /' <<<"$added"
	fi
	if [ -n "$removed" ]; then
		echo "FAILED: listed in $file but no longer exported by $so:"
		sed 's/^/  /' <<<"$removed"
		exit 1
	fi
	echo "$file: every listed symbol exported by $so ($(wc -l <<<"$exported") exported)"
	exit 0
fi

{
	echo "$soname $package #MINVER#"
	[ -n "$dev" ] || { echo "$control has no -dev package depending on $package" >&2; exit 2; }
	echo "* Build-Depends-Package: $dev"
	while read -r sym; do
		v=$(awk -v s="$sym" '$1 == s { print $2; exit }' <<<"$listed")
		echo " $sym ${v:-$version}"
	done <<<"$exported"
} >"$file.new"
mv "$file.new" "$file"
echo "$file: $(wc -l <<<"$exported") symbols of $soname"
