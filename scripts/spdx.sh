#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The license lines every source file starts with:
#
#   SPDX-License-Identifier: Apache-2.0
#   Copyright 2026 The gwcore contributors
#
# in the file's comment syntax, after a #! line if there is one.
#
#   scripts/spdx.sh check [TOP]   list every source file of TOP (default: this
#                                 tree) without the two lines, or of a kind
#                                 this script does not know; fails if any
#   scripts/spdx.sh stamp [TOP]   add the two lines to every source file
#                                 without them
#
# The files are those git tracks; outside a git work tree, every file below
# TOP but the top-level build folders (build, build-*) and .git.
set -eu

spdx='SPDX-License-Identifier: Apache-2.0'
copyright='Copyright 2026 The gwcore contributors'

say() { printf 'spdx: %s\n' "$*" >&2; }

# The comment syntax of a file: "c" (/* */), "cxx" (//), "hash" (#), "roff"
# (.\" in a manual page), or
# "none" for a file that needs no lines, each exception with its reason;
# "unknown" for a kind not listed here.
syntax_of() {
	case "$1" in
	# Text or data, not source: the license is stated in README.md and
	# LICENSE; test expectations and fuzz seeds are compared byte for byte;
	# the ABI baselines are written by abidw and the probe; JSON (the CMake
	# presets) has no comment syntax.
	*.md | LICENSE | */expected/* | fuzz/corpus/* | abi/* | *.json) echo none ;;
	# Debian's control files have formats of their own (the copyright file
	# states the license); they are data for dpkg, not sources.
	debian/changelog | debian/control | debian/copyright | debian/source/* | \
		debian/*.install | debian/*.symbols | debian/*.lintian-overrides) echo none ;;
	*.c | *.h | *.h.in | *.map) echo c ;;
	*.cpp | *.hpp | *.cc) echo cxx ;;
	*.[1-8]) echo roff ;;
	*.sh | *.py | *.cmake | *.in | */CMakeLists.txt | CMakeLists.txt | Makefile | \
		.clang-format | .gitignore | scripts/run | scripts/test | .ci/* | debian/rules) echo hash ;;
	*)
		if head -c 2 "$1" 2>/dev/null | grep -q '^#!'; then
			echo hash
		else
			echo unknown
		fi
		;;
	esac
}

# Whether the file's first lines (the #! line and four more) hold both lines.
has_lines() {
	head -n 5 "$1" | grep -q -F "$spdx" && head -n 5 "$1" | grep -q -F "$copyright"
}

# Write the two lines into the file, after its #! line if any.
stamp_one() {
	file=$1
	case "$2" in
	c) lines="/* $spdx */
/* $copyright */" ;;
	cxx) lines="// $spdx
// $copyright" ;;
	hash) lines="# $spdx
# $copyright" ;;
	roff) lines=".\\\" $spdx
.\\\" $copyright" ;;
	esac
	tmp=$file.spdx-tmp
	if head -n 1 "$file" | grep -q '^#!'; then
		{ head -n 1 "$file"; printf '%s\n' "$lines"; tail -n +2 "$file"; } >"$tmp"
	else
		{ printf '%s\n' "$lines"; cat "$file"; } >"$tmp"
	fi
	# keep the mode (scripts stay executable)
	chmod "$(stat -c %a "$file")" "$tmp"
	mv "$tmp" "$file"
}

list_files() {
	if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
		git -C "$top" ls-files
	else
		(cd "$top" && find . \( -path ./.git -o -path ./build -o -path './build-*' \) -prune -o \
			-type f -print | sed 's@^\./@@')
	fi
}

mode=${1:-}
top=${2:-$(cd "$(dirname "$0")/.." && pwd)}
case "$mode" in
check | stamp) ;;
*)
	say "usage: scripts/spdx.sh check|stamp [TOP]"
	exit 2
	;;
esac

bad=0
checked=0
list=$(mktemp)
trap 'rm -f "$list"' EXIT
list_files >"$list"
while IFS= read -r f; do
	[ -f "$top/$f" ] || continue
	kind=$(cd "$top" && syntax_of "$f")
	case "$kind" in
	none) continue ;;
	unknown)
		say "$f: a kind of file this check does not know; give it a comment syntax or an exception in scripts/spdx.sh"
		bad=1
		continue
		;;
	esac
	checked=$((checked + 1))
	has_lines "$top/$f" && continue
	if [ "$mode" = stamp ]; then
		stamp_one "$top/$f" "$kind"
		say "stamped $f"
	else
		say "$f: no '$spdx' and '$copyright' lines at its top"
		bad=1
	fi
done <"$list"

if [ "$mode" = check ]; then
	[ "$bad" -eq 0 ] || exit 1
	say "all $checked source files carry the license lines"
fi
exit "$bad"
