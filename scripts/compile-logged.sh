#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Compiler launcher of the Makefile's build (CMAKE_<LANG>_COMPILER_LAUNCHER):
# runs the compiler command it is given and keeps the compiler's diagnostics
# in <object>.diag beside the object, as well as passing them on. A file is
# rewritten whenever its object is, so the .diag files always hold the
# warnings of the whole tree as it is built now, not only of what the last
# run rebuilt: `make build` counts them there (scripts/count-warnings.sh).
obj=
prev=
for arg in "$@"; do
	[ "$prev" = -o ] && obj=$arg
	prev=$arg
done
[ -n "$obj" ] || exec "$@"
"$@" 2>"$obj.diag"
rc=$?
cat "$obj.diag" >&2
exit $rc
