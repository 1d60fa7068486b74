#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Print the number of compiler warnings of the whole tree of a build folder:
#   scripts/count-warnings.sh <build dir>
# from the diagnostics that scripts/compile-logged.sh keeps beside each
# object. Only objects that exist count (a source deleted since leaves its
# .diag behind, but no object), so each warning is counted once, whether or
# not its file was compiled in the last run.
set -eu
build=$1
find "$build" -name '*.o.diag' -type f | while read -r diag; do
	[ -f "${diag%.diag}" ] && cat "$diag"
done | grep -c 'warning:' || true
