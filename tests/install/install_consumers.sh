#!/usr/bin/env bash
# Install a build into a temporary prefix, then build a C and a C++ program
# against the installed files through pkg-config alone and run them. Catches
# a header or library missing from the install rules, a header that does not
# compile as C, and a pkg-config file whose flags do not link.
#
# usage: install_consumers.sh <cmake> <build dir> <C compiler> <C++ compiler>
#        <source dir of the consumers> <libdir> <includedir>
#        [extra compile and link flags]
# libdir and includedir are relative to the prefix, as the install rules use them.
set -euo pipefail

cmake_cmd=$1
build=$2
cc=$3
cxx=$4
srcdir=$5
libdir=$6
includedir=$7
extra=${8:-}
pkg_config=${PKG_CONFIG:-pkg-config}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

"$cmake_cmd" --install "$build" --prefix "$prefix" >"$prefix/install.log" ||
	{ cat "$prefix/install.log"; exit 1; }

# Only the temporary prefix may supply gwcore; talloc still comes from the system.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
"$pkg_config" --exists gwcore || { echo "gwcore.pc not installed under $prefix/$libdir/pkgconfig"; exit 1; }
read -r -a pc_flags <<<"$("$pkg_config" --cflags --libs gwcore)"
read -r -a extra_flags <<<"$extra"

# The flags must lead into the temporary prefix, not to another install.
case " ${pc_flags[*]} " in
*" -I$prefix/$includedir "*) ;;
*) echo "pkg-config --cflags does not name $prefix/$includedir: ${pc_flags[*]}"; exit 1 ;;
esac

set -x
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic "${extra_flags[@]}" \
	-o "$prefix/consumer_c" "$srcdir/consumer.c" "${pc_flags[@]}"
"$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic "${extra_flags[@]}" \
	-o "$prefix/consumer_cxx" "$srcdir/consumer.cpp" "${pc_flags[@]}"
"$prefix/consumer_c"
"$prefix/consumer_cxx"
