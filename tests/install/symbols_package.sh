#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The symbols check refuses a symbols file whose Build-Depends-Package is not
# a package debian/control builds, or that names none: copies of debian/ with
# the line changed, each checked against the built library, with the exact
# status and refusal; the file as it is passes.
#
# usage: symbols_package.sh <source dir> <lib.so> <symbols file name> <version>
set -euo pipefail

src=$1
so=$2
name=$3
version=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-symbols.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
# case name, sed program applied to the copy, wanted status, wanted last line of stderr
while IFS='|' read -r what edit want says; do
	rm -rf "$tmp/debian"
	cp -r "$src/debian" "$tmp/debian"
	sed -i "$edit" "$tmp/debian/$name"
	says=${says//DEBIAN/$tmp/debian}
	says=${says//NAME/$name}
	set +e
	bash "$src/scripts/debian-symbols.sh" --check "$so" "$tmp/debian/$name" "$version" \
		>"$tmp/out" 2>"$tmp/err"
	got=$?
	set -e
	last=$(tail -n 1 "$tmp/err")
	if [ "$got" != "$want" ] || [ "$last" != "$says" ]; then
		echo "FAILED: $what: status $got, '$last'; wanted status $want, '$says'"
		status=1
	else
		echo "$what: status $got${says:+, $says}"
	fi
done <<'CASES'
as it is|s/^$//|0|
a development package that is not built|s/^\* Build-Depends-Package: .*/* Build-Depends-Package: libgwcore-lease-dev/|1|FAILED: DEBIAN/NAME: Build-Depends-Package libgwcore-lease-dev is not a package DEBIAN/control builds (libgwcore0 libgwcore-lease0 libgwcore-dev)
a name close to the development package|s/^\* Build-Depends-Package: .*/* Build-Depends-Package: libgwcore-devel/|1|FAILED: DEBIAN/NAME: Build-Depends-Package libgwcore-devel is not a package DEBIAN/control builds (libgwcore0 libgwcore-lease0 libgwcore-dev)
no Build-Depends-Package line|/^\* Build-Depends-Package:/d|1|FAILED: DEBIAN/NAME has no '* Build-Depends-Package:' line
CASES
exit $status
