#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Build the Debian packages libgwcore0 and libgwcore-dev as from a clean
# clone: the tracked files (with their changes in the working tree) are
# copied to build-deb/gwcore-<version>/, dpkg-buildpackage -us -uc -b runs
# there, and lintian checks the result. The packages land in build-deb/.
# Quiet when it works: the logs are build-deb/build.log and lintian.log.
#
# Environment: JOBS, the parallel build jobs (default: every CPU);
# DEB_BUILD_OPTIONS as dpkg-buildpackage reads it (parallel=JOBS is added
# when it names none). Needs what `sh scripts/setup.sh deb` installs.
set -eu
cd "$(dirname "$0")/.."

say() { printf 'deb: %s\n' "$*"; }

out=$PWD/build-deb
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
src=$out/gwcore-$upstream

rm -rf "$out"
mkdir -p "$src"
# Only what a clone holds: no build folder or other local file slips in.
git ls-files -z | tar --null -T - -cf - | tar -C "$src" -xf -

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
case " ${DEB_BUILD_OPTIONS:-} " in
*" parallel="*) ;;
*) DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$jobs" ;;
esac
export DEB_BUILD_OPTIONS

if ! (cd "$src" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1; then
	grep -v -E '^\[ *[0-9]+%\] ' "$out/build.log" | tail -n 40
	say "dpkg-buildpackage failed (whole log: $out/build.log)"
	exit 1
fi

changes=$(ls "$out"/gwcore_"$version"_*.changes)
# Errors and warnings fail; informational tags are shown but pass.
# debian/gwcore.lintian-overrides would name any tag kept on purpose.
lintian_status=0
lintian --fail-on error,warning "$changes" >"$out/lintian.log" 2>&1 || lintian_status=$?
if [ -s "$out/lintian.log" ]; then
	cat "$out/lintian.log"
fi
for deb in "$out"/*.deb; do
	say "built ${deb#"$PWD"/}"
done
if [ "$lintian_status" -ne 0 ]; then
	say "lintian found errors or warnings (log: ${out#"$PWD"/}/lintian.log)"
	exit 1
fi
say "lintian: no error, no warning (log: ${out#"$PWD"/}/lintian.log)"
