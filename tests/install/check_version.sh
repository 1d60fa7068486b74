#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The release's one version (project() in CMakeLists.txt) is what every
# installed place says: <gwcore/version.h>'s four macros, gwcore_version() at
# run time, the shared library's real name and soname major, gwcore.pc and
# the CMake package's version file; and, when the tree has it, the top entry
# of debian/changelog (its upstream part).
#
# usage: check_version.sh <source dir> <build dir> <libdir> <includedir> <version>
# Environment: CMAKE, CC, PKG_CONFIG.
set -euo pipefail

src=$1
build=$2
libdir=$3
includedir=$4
version=$5
IFS=. read -r major minor patch <<<"$version"
pkg_config=${PKG_CONFIG:-pkg-config}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-version.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
check() { # what, found, wanted
	if [ "$2" = "$3" ]; then
		echo "$1: $2"
	else
		echo "FAILED: $1 is '$2', not '$3'"
		status=1
	fi
}

"${CMAKE:-cmake}" --install "$build" --prefix "$tmp/p" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
lib=$tmp/p/$libdir
cat >"$tmp/v.c" <<'C'
#include <stdio.h>
#include <gwcore/version.h>
int main(void)
{
	printf("%d %d %d %s %s\n", GWCORE_VERSION_MAJOR, GWCORE_VERSION_MINOR, GWCORE_VERSION_PATCH,
	       GWCORE_VERSION_STRING, gwcore_version());
	return 0;
}
C
"${CC:-cc}" -std=c11 -Wall -Werror ${GW_EXTRA_FLAGS:-} -I"$tmp/p/$includedir" -o "$tmp/v" "$tmp/v.c" -L"$lib" -lgwcore
read -r h_major h_minor h_patch h_string runtime <<<"$(LD_LIBRARY_PATH=$lib "$tmp/v")"
check "GWCORE_VERSION_MAJOR" "$h_major" "$major"
check "GWCORE_VERSION_MINOR" "$h_minor" "$minor"
check "GWCORE_VERSION_PATCH" "$h_patch" "$patch"
check "GWCORE_VERSION_STRING" "$h_string" "$version"
check "gwcore_version()" "$runtime" "$version"
check "libgwcore.so.0 points to" "$(readlink "$lib/libgwcore.so.0")" "libgwcore.so.$version"
check "soname" "$(readelf -d "$lib/libgwcore.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')" \
	"libgwcore.so.$major"
check "gwcore.pc Version" "$(PKG_CONFIG_PATH=$lib/pkgconfig "$pkg_config" --modversion gwcore)" "$version"
check "CMake package version" \
	"$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$lib/cmake/gwcore/gwcoreConfigVersion.cmake")" "$version"
if [ -f "$src/debian/changelog" ]; then
	# "gwcore (0.1.0-1) unstable; urgency=medium": the upstream version is
	# what comes before the last hyphen, after any epoch.
	top=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$src/debian/changelog")
	upstream=${top#*:}
	upstream=${upstream%-*}
	check "debian/changelog top entry (upstream part)" "$upstream" "$version"
fi
exit $status
