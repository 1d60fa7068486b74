#!/usr/bin/env bash
# Install a build into a temporary prefix and compare what its shared
# libraries export (nm -D --defined-only) with what its installed headers
# declare: every declared function and every extern object is exported by
# exactly one library, as a function or as data respectively, and nothing
# else is exported. Catches a file-local helper left visible, a new public
# function that no export pattern covers, and a declaration without a
# definition.
#
# usage: check_exports.sh <cmake> <build dir> <C compiler> <libdir> <includedir>
set -euo pipefail

cmake_cmd=$1
build=$2
cc=$3
libdir=$4
includedir=$5

prefix=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-exports.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake_cmd" --install "$build" --prefix "$prefix" >"$prefix/install.log" ||
	{ cat "$prefix/install.log"; exit 1; }
inc=$prefix/$includedir

# Declared: the headers as the C compiler reads them (comments gone,
# conditionals resolved), keeping only the text that comes from the
# installed headers themselves.
headers=$(cd "$inc" && find . -name '*.h' | sed 's|^\./||' | sort)
[ -n "$headers" ] || { echo "no headers installed under $inc"; exit 1; }
for h in $headers; do echo "#include <$h>"; done >"$prefix/all.c"
"$cc" -E -std=c11 -I"$inc" "$prefix/all.c" -o "$prefix/all.i"

awk -v inc="$inc/" '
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
/^# [0-9]+ "/ { file = $3; gsub(/"/, "", file); keep = index(file, inc) == 1; next }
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
}' "$prefix/all.i" | sort >"$prefix/declared"

# Exported: every shared library's defined dynamic symbols, with the library.
libs=$(find "$prefix/$libdir" -maxdepth 1 -type f -name 'lib*.so.*' | sort)
[ -n "$libs" ] || { echo "no shared libraries installed under $prefix/$libdir"; exit 1; }
for lib in $libs; do
	nm -D --defined-only "$lib" | awk -v lib="$(basename "$lib")" '
		$2 == "A" { next }       # a version node, not a symbol
		{ name = $3; sub(/@.*$/, "", name)   # the version node a symbol carries
		  kind = ($2 ~ /^[TtWi]$/) ? "function" : "data"; print name, kind, lib }'
done | sort >"$prefix/exported.bylib"

status=0
dups=$(awk '{ n[$1]++; l[$1] = l[$1] " " $3 } END { for (s in n) if (n[s] > 1) print s ":" l[s] }' \
	"$prefix/exported.bylib")
if [ -n "$dups" ]; then
	echo "exported by more than one library:"; echo "$dups"; status=1
fi
awk '{ print $1, $2 }' "$prefix/exported.bylib" | sort -u >"$prefix/exported"
if ! diff -u --label "declared in the headers" --label "exported by the shared libraries" \
	"$prefix/declared" "$prefix/exported"; then
	status=1
fi
if [ "$status" -eq 0 ]; then
	echo "$(wc -l <"$prefix/declared") declared functions and objects, each exported once:"
	sed 's/^/  /' "$prefix/exported.bylib"
fi
exit "$status"
