#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# Compare a shared library with its binary-interface baseline:
#   scripts/abi-check.sh abi/libgwcore.abi build/libgwcore.so
# Exit 0 when every program built against the baseline still works with the
# library: nothing changed, or only functions or objects were added. Exit 1
# with abidiff's report for anything else: a function or object removed, or
# changed in its type, including a change of layout of a record it reaches
# (struct ippool_member, say). Exit 2 when the comparison cannot be made
# (no abidiff, or a library without debug information).
#
# Only what this project defines is compared: a type of a system header that
# a public record reaches (glibc's struct _IO_FILE behind FILE *) belongs to
# that system's release, and its changes are not ours. abi/system-types.supp
# leaves out the types with names reserved to the implementation, which is
# where those live. (abidiff's headers options would do it by declaring file,
# but the baseline keeps no source locations, so that comment edits do not
# change it, and they would then hide changes of our own types as well.)
set -u

baseline=$1
library=$2
suppressions=$(dirname "$0")/../abi/system-types.supp

command -v abidiff >/dev/null 2>&1 || {
	echo "abidiff not found: apt-get install abigail-tools" >&2
	exit 2
}
readelf -S "$library" | grep -q '\.debug_info' || {
	echo "$library has no debug information: the ABI check needs a build with -g" >&2
	exit 2
}
report=$(abidiff --no-show-locs --suppressions "$suppressions" "$baseline" "$library")
rc=$?
# abidiff's status bits: 1 error, 2 usage error, 4 a change, 8 an incompatible one.
if [ $((rc & 3)) -ne 0 ]; then
	echo "$report"
	echo "abidiff could not compare $library with $baseline (status $rc)" >&2
	exit 2
fi
# A change (bit 4) is compatible only when its summary lines count
# nothing removed and nothing changed.
if [ $((rc & 8)) -eq 0 ] && ! echo "$report" | grep -E "summary:" |
	grep -Eq "[1-9][0-9]* (Removed|Changed)"; then
	[ "$rc" -eq 0 ] || { echo "$report"; echo "compatible: additions only"; }
	echo "$library: compatible with $baseline"
	exit 0
fi
echo "$report"
echo "$library: INCOMPATIBLE with $baseline." >&2
echo "If the change is meant, see docs/packaging.md: scripts/abi-baseline.sh, and a new soname major." >&2
exit 1
