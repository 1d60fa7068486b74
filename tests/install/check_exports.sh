#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# Install a build into a temporary prefix and compare what one public shared
# library exports (nm -D --defined-only) with what its installed headers
# declare: every declared function and every extern object is exported, as a
# function or as data respectively, under the library's version node, and
# nothing else is exported. Catches a file-local helper left visible, a new
# public function that no export pattern covers, a declaration without a
# definition, and a symbol outside the version node.
#
# usage: check_exports.sh <cmake> <build dir> <C compiler> <libdir> <includedir>
#        <library name> <version node> <header folder>...
# The header folders are those of the library's parts in the tree; their
# headers are taken from the installation.
set -euo pipefail

cmake_cmd=$1
build=$2
cc=$3
libdir=$4
includedir=$5
name=$6
node=$7
shift 7

prefix=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-exports.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake_cmd" --install "$build" --prefix "$prefix" >"$prefix/install.log" ||
	{ cat "$prefix/install.log"; exit 1; }
inc=$prefix/$includedir

# Declared: the headers as the C compiler reads them (comments gone,
# conditionals resolved), keeping only the text that comes from the
# installed headers themselves.
headers=$(for d in "$@"; do (cd "$d" && find . -name '*.h' | sed 's|^\./||'); done | sort -u)
[ -n "$headers" ] || { echo "no headers installed under $inc"; exit 1; }
for h in $headers; do
	[ -f "$inc/$h" ] || { echo "$h is not installed under $inc"; exit 1; }
	echo "#include <$h>"
done >"$prefix/all.c"
"$cc" -E -std=c11 -I"$inc" "$prefix/all.c" -o "$prefix/all.i"

for h in $headers; do echo "$inc/$h"; done >"$prefix/mine"
awk -v inc="$inc/" '
FNR == NR { mine[$0] = 1; next }
function flush(s,   name, kind) {
	gsub(/__attribute__ *\(\((\([^()]*\)|[^()])*\)\)/, "", s)
	gsub(/^[ \t]+|[ \t]+$/, "", s)
	if (s == "" || s ~ /^(typedef|static|_Static_assert)[ (]/)
		return
	if (s ~ /^(struct|union|enum)[ \t]+[A-Za-z_0-9]+$/)
		return                          # forward declaration
	if (match(s, /\([ \t]*\*[ \t]*[A-Za-z_][A-Za-z_0-9]*/)) {
		name = substr(s, RSTART, RLENGTH); sub(/^\([ \t]*\*[ \t]*/, "", name); kind = "data"
	} else if (match(s, /[A-Za-z_][A-Za-z_0-9]*[ \t]*\(/)) {
		name = substr(s, RSTART, RLENGTH); sub(/[ \t]*\($/, "", name); kind = "function"
	} else {
		sub(/[ \t]*\[[^]]*\]$/, "", s)
		match(s, /[A-Za-z_][A-Za-z_0-9]*$/); name = substr(s, RSTART, RLENGTH); kind = "data"
	}
	print name, kind
}
/^# [0-9]+ "/ { file = $3; gsub(/"/, "", file); keep = (file in mine); next }
keep { text = text " " $0 }
END {
	depth = 0; stmt = ""; body = 0
	for (i = 1; i <= length(text); i++) {
		c = substr(text, i, 1)
		if (c == "{") { if (depth == 0) body = 1; depth++; continue }
		if (c == "}") {
			depth--
			# A function definition (static inline) ends at its brace.
			if (depth == 0 && stmt ~ /\)[ \t]*$/) { stmt = ""; body = 0 }
			continue
		}
		if (depth > 0) continue
		if (c == ";") { if (!body) flush(stmt); stmt = ""; body = 0; continue }
		stmt = stmt c
	}
}' "$prefix/mine" "$prefix/all.i" | sort >"$prefix/declared"

# Exported: the library's defined dynamic symbols, each with its version.
so=$prefix/$libdir/lib$name.so
[ -f "$so" ] || { echo "lib$name.so not installed under $prefix/$libdir"; exit 1; }
nm -D --defined-only --with-symbol-versions "$so" | awk '
	$2 == "A" { next }       # a version node, not a symbol
	{ kind = ($2 ~ /^[TtWi]$/) ? "function" : "data"; print $3, kind }' | sort >"$prefix/exported.versioned"

status=0
unversioned=$(awk -v node="$node" '{ n = $1; sub(/^[^@]*/, "", n); if (n != "@@" node) print $1 }' \
	"$prefix/exported.versioned")
if [ -n "$unversioned" ]; then
	echo "exported outside the version node $node:"; echo "$unversioned"; status=1
fi
awk '{ sub(/@.*/, "", $1); print $1, $2 }' "$prefix/exported.versioned" | sort -u >"$prefix/exported"
if ! diff -u --label "declared in the headers" --label "exported by lib$name.so" \
	"$prefix/declared" "$prefix/exported"; then
	status=1
fi
if [ "$status" -eq 0 ]; then
	echo "$(wc -l <"$prefix/declared") declared functions and objects, each exported by lib$name.so under $node:"
	sed 's/^/  /' "$prefix/exported.versioned"
fi
exit "$status"
