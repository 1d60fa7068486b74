#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The values of a public library's constants: every object-like macro its
# headers define (PDP_EUA_TYPE_v4, IPPOOL_SKIP_NETWORK, VELA_ASSERT_FORMAT,
# ...) and every enumerator of their enums (DIP, ...), with its type, as a
# probe program compiled from the installed headers prints them. A program
# compiled against one release carries these values inside it, so changing
# one breaks it as surely as a changed function does, yet the library's
# binary shows none of them.
#
#   scripts/abi-constants.sh <baseline> <cc> <cmake> <build dir> <includedir> <header folder>...
# writes the baseline (scripts/abi-baseline.sh calls it);
#   scripts/abi-constants.sh --check <baseline> <cc> <cmake> <build dir> <includedir> <header folder>...
# compares with it: exit 0 when every constant of the baseline is there with
# its type and value (new constants pass, listed), exit 1 when one changed or
# went away, exit 2 when the probe cannot be made.
# The header folders are those of the library's parts in the tree: they say
# which headers are the library's; the probe includes them from a temporary
# install of the build. The version macros (GWCORE_VERSION_*, and the
# *_SCHEMA_VERSION of a store's database) are left out: they change with
# releases by design, and a program's copy of one decides nothing.
set -euo pipefail

check=0
if [ "${1:-}" = --check ]; then
	check=1
	shift
fi
[ $# -ge 6 ] || { echo "usage: $0 [--check] <baseline> <cc> <cmake> <build dir> <includedir> <header folder>..." >&2; exit 2; }
baseline=$1
cc=$2
cmake_cmd=$3
build=$4
includedir=$5
shift 5

tmp=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-constants.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
"$cmake_cmd" --install "$build" --prefix "$tmp/p" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 2; }
inc=$tmp/p/$includedir

headers=$(for d in "$@"; do (cd "$d" && find . -name '*.h' | sed 's|^\./||'); done | sort -u)
[ -n "$headers" ] || { echo "no headers in $*" >&2; exit 2; }
for h in $headers; do
	[ -f "$inc/$h" ] || { echo "$h is not installed under $inc" >&2; exit 2; }
	echo "#include <$h>"
done >"$tmp/all.h"

# Macros: those defined in the library's own headers, object-like, with a
# value (include guards have none).
for h in $headers; do
	sed -n 's/^[[:space:]]*#[[:space:]]*define[[:space:]]\{1,\}\([A-Za-z_][A-Za-z_0-9]*\)\([[:space:]].*\)\{0,1\}$/\1/p' "$inc/$h"
done | sort -u >"$tmp/own-macros"
"$cc" -E -dM -std=c11 -I"$inc" "$tmp/all.h" >"$tmp/defines"
awk 'FNR == NR { own[$1] = 1; next }
	$1 == "#define" && ($2 in own) && NF > 2 && $2 !~ /^GWCORE_VERSION_|_SCHEMA_VERSION$/ { print $2 }' \
	"$tmp/own-macros" "$tmp/defines" | sort -u >"$tmp/names"

# Enumerators: every enum body in the library's headers as the compiler reads
# them (comments gone, conditionals resolved).
"$cc" -E -std=c11 -I"$inc" "$tmp/all.h" >"$tmp/all.i"
for h in $headers; do echo "$inc/$h"; done >"$tmp/mine"
awk 'FNR == NR { mine[$0] = 1; next }
/^# [0-9]+ "/ { f = $3; gsub(/"/, "", f); keep = (f in mine); next }
keep { text = text " " $0 }
END {
	while (match(text, /enum[ \t]+([A-Za-z_][A-Za-z_0-9]*[ \t]*)?\{[^}]*\}/)) {
		body = substr(text, RSTART, RLENGTH)
		text = substr(text, RSTART + RLENGTH)
		sub(/^[^{]*\{/, "", body)
		sub(/\}$/, "", body)
		n = split(body, items, ",")
		for (i = 1; i <= n; i++)
			if (match(items[i], /[A-Za-z_][A-Za-z_0-9]*/))
				print substr(items[i], RSTART, RLENGTH)
	}
}' "$tmp/mine" "$tmp/all.i" >>"$tmp/names"
sort -u -o "$tmp/names" "$tmp/names"
[ -s "$tmp/names" ] || { echo "no constants found in $headers" >&2; exit 2; }

# The probe: each constant's type and value as the compiler sees them.
{
	echo '#include <stdio.h>'
	cat "$tmp/all.h"
	cat <<'C'
#define GW_TYPE(v) _Generic((v), char *: "string", const char *: "string", int: "int", \
	unsigned int: "unsigned int", long: "long", unsigned long: "unsigned long", \
	long long: "long long", unsigned long long: "unsigned long long", double: "double", \
	default: "other")
static void gw_str(const char *name, const char *type, const char *v)
{
	printf("%s %s \"", name, type);
	for (; *v; v++) {
		if (*v == '\n')
			fputs("\\n", stdout);
		else if (*v == '"' || *v == '\\')
			printf("\\%c", *v);
		else if ((unsigned char)*v < 0x20 || (unsigned char)*v >= 0x7f)
			printf("\\x%02x", (unsigned char)*v);
		else
			putchar(*v);
	}
	puts("\"");
}
static void gw_int(const char *name, const char *type, long long v) { printf("%s %s %lld\n", name, type, v); }
static void gw_uint(const char *name, const char *type, unsigned long long v) { printf("%s %s %llu\n", name, type, v); }
static void gw_dbl(const char *name, const char *type, double v) { printf("%s %s %.17g\n", name, type, v); }
#define GW_PRINT(n) _Generic((n), char *: gw_str, const char *: gw_str, unsigned int: gw_uint, \
	unsigned long: gw_uint, unsigned long long: gw_uint, double: gw_dbl, default: gw_int)(#n, GW_TYPE(n), (n))
int main(void)
{
C
	sed 's/.*/\tGW_PRINT(&);/' "$tmp/names"
	echo '	return 0;'
	echo '}'
} >"$tmp/probe.c"
"$cc" -std=c11 -w -I"$inc" -o "$tmp/probe" "$tmp/probe.c" 2>"$tmp/probe.err" || {
	cat "$tmp/probe.err" >&2
	echo "the constants probe does not compile: a macro whose value is not an expression?" >&2
	exit 2
}
"$tmp/probe" | LC_ALL=C sort >"$tmp/now"

if [ $check -eq 0 ]; then
	{
		echo "# Public macros and enum constants of the headers: name, type, value."
		echo "# Written by scripts/abi-baseline.sh; compared by the abi.*_constants tests."
		cat "$tmp/now"
	} >"$baseline"
	echo "$baseline: $(wc -l <"$tmp/now") constants"
	exit 0
fi

grep -v '^#' "$baseline" | LC_ALL=C sort >"$tmp/then"
gone=$(LC_ALL=C comm -23 "$tmp/then" "$tmp/now")
new=$(LC_ALL=C comm -13 "$tmp/then" "$tmp/now")
if [ -z "$gone" ]; then
	[ -z "$new" ] || { echo "new constants (compatible):"; sed 's/^/  /' <<<"$new"; }
	echo "$(wc -l <"$tmp/now") constants, every one of $baseline unchanged"
	exit 0
fi
echo "INCOMPATIBLE: constants changed or removed against $baseline"
diff -u --label "baseline $baseline" --label "the installed headers" "$tmp/then" "$tmp/now" || true
echo "If the change is meant, see docs/packaging.md: scripts/abi-baseline.sh, and a new soname major." >&2
exit 1
