#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# gwpool as installed with the library: the program in bin/ serves from the
# prefix, and its man page in man1/ renders without a warning, with the
# usual sections.
#   installed.sh CMAKE BUILD-DIR BINDIR MANDIR
set -euo pipefail
cmake_cmd=$1
build=$2
bindir=$3
mandir=$4

prefix=$(mktemp -d "${TMPDIR:-/tmp}/gwpool-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() {
	echo "FAILED: $*"
	exit 1
}

"$cmake_cmd" --install "$build" --prefix "$prefix" >"$prefix/install.log" ||
	{ cat "$prefix/install.log"; exit 1; }
tool=$prefix/$bindir/gwpool
page=$prefix/$mandir/man1/gwpool.1
[ -x "$tool" ] || fail "no program $bindir/gwpool"
[ -f "$page" ] || fail "no man page $mandir/man1/gwpool.1"

got=$("$tool" plan 10.0.0.0/30 --skip-network --json)
[[ $got == '{"dynamic_members":3,'* ]] || fail "installed gwpool plan said: $got"
got=$(printf 'alloc a\nquit\n' | "$tool" shell 10.0.0.0/30)
[ "$got" = $'ok 10.0.0.0\nbye' ] || fail "installed gwpool shell said: $got"
# A store with leases that end, reconciled and checked by the installed tool.
store=sqlite:$prefix/leases.db
got=$(printf 'alloc a\nalloc b\nrenew a\nreclaim\n' |
	"$tool" shell --store "$store" --pool p --create --lifetime 60 10.0.0.0/30)
[ "$got" = $'ok 10.0.0.0\nok 10.0.0.1\nok 10.0.0.0\nok 0' ] || fail "installed gwpool shell said: $got"
printf 'a\n' >"$prefix/live"
got=$("$tool" reconcile --store "$store" --pool p --live "$prefix/live")
[ "$got" = 'released b 10.0.0.1' ] || fail "installed gwpool reconcile said: $got"
got=$("$tool" check --store "$store") || fail "installed gwpool check exited $?: $got"
[ -z "$got" ] || fail "installed gwpool check said: $got"

# -ww: every warning; -z: no output, only the check.
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "man page warnings: $warnings"
text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
	grep -q "^$section\$" <<<"$text" || fail "man page has no $section section"
done
echo "gwpool and gwpool(1) installed and working"
