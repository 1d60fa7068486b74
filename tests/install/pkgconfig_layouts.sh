#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# gwcore.pc as the configure step writes it, for the libdir layouts that
# packagers use: plain (lib), multiarch (lib/<triplet>), absolute under the
# prefix, absolute outside it, and with the prefix written out
# (GWCORE_PKGCONFIG_RELOCATABLE=OFF). For each, the file is placed as an install
# would place it under some other root, and pkg-config must resolve libdir and
# includedir to that root's folders (relocatable), or to the absolute folder
# given when it lies outside the prefix or the prefix is written out. One layout is then built (the library
# alone) and installed with DESTDIR: the install manifest must list the .pc
# without DESTDIR, and a program built through the installed .pc must run.
#
# usage: pkgconfig_layouts.sh <source dir> <build dir of the suite>
# Environment: CMAKE, CC, CXX, PKG_CONFIG.
set -euo pipefail

src=$1
cmake_cmd=${CMAKE:-cmake}
pkg_config=${PKG_CONFIG:-pkg-config}
cc=${CC:-cc}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-pc.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
	echo "FAILED: $*"
	exit 1
}

configure() { # build folder, libdir, more cmake arguments
	"$cmake_cmd" -S "$src" -B "$1" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="${CXX:-c++}" \
		-DGWCORE_BUILD_TESTS=OFF -DGWCORE_BUILD_PROGRAMS=OFF -DGWCORE_INSTALL=ON \
		-DCMAKE_INSTALL_PREFIX=/opt/gwcore -DCMAKE_INSTALL_LIBDIR="$2" ${3:+"$3"} >"$1.log" 2>&1 ||
		{ cat "$1.log"; fail "configure with libdir $2"; }
}

# layout|libdir as given|libdir that pkg-config must give (ROOT: where the
# tree lies)|includedir likewise|more cmake arguments
layouts=(
	"plain|lib|ROOT/lib|ROOT/include|"
	"multiarch|lib/x86_64-linux-gnu|ROOT/lib/x86_64-linux-gnu|ROOT/include|"
	"absolute-in-prefix|/opt/gwcore/lib64|ROOT/lib64|ROOT/include|"
	"absolute-outside|$tmp/elsewhere/lib|$tmp/elsewhere/lib|/opt/gwcore/include|"
	"fixed-prefix|lib/x86_64-linux-gnu|/opt/gwcore/lib/x86_64-linux-gnu|/opt/gwcore/include|-DGWCORE_PKGCONFIG_RELOCATABLE=OFF"
)
for l in "${layouts[@]}"; do
	IFS='|' read -r name libdir want want_inc extra <<<"$l"
	configure "$tmp/$name" "$libdir" "$extra"
	pc=$tmp/$name/pkgconfig/gwcore.pc
	[ -f "$pc" ] || fail "$name: configure wrote no $pc"
	case $libdir in
	/opt/gwcore/*) pcdir=${libdir#/opt/gwcore/}/pkgconfig ;;
	/*) pcdir=$libdir/pkgconfig ;;
	*) pcdir=$libdir/pkgconfig ;;
	esac
	root=$tmp/$name-root
	case $pcdir in
	/*) mkdir -p "$root$pcdir" && cp "$pc" "$root$pcdir/" && pcpath=$root$pcdir ;;
	*) mkdir -p "$root/$pcdir" && cp "$pc" "$root/$pcdir/" && pcpath=$root/$pcdir ;;
	esac
	want=${want//ROOT/$root}
	want_inc=${want_inc//ROOT/$root}
	got=$(PKG_CONFIG_PATH=$pcpath "$pkg_config" --variable=libdir gwcore)
	inc=$(PKG_CONFIG_PATH=$pcpath "$pkg_config" --variable=includedir gwcore)
	# pkg-config leaves ".." in the paths it builds from ${pcfiledir}.
	got=$(realpath -m "$got")
	[ "$(realpath -m "$inc")" = "$want_inc" ] || fail "$name: includedir $inc, not $want_inc"
	[ "$got" = "$want" ] || { cat "$pc"; fail "$name: libdir $got, not $want"; }
	if grep -n '//' "$pc" | grep -v '^[0-9]*:#'; then fail "$name: a doubled slash in $pc"; fi
	echo "$name: libdir $libdir gives $got"
done

# The multiarch layout built and installed with DESTDIR, then used.
b=$tmp/multiarch
"$cmake_cmd" --build "$b" --parallel 4 >"$b/build.log" 2>&1 || { cat "$b/build.log"; fail "library build"; }
DESTDIR=$tmp/dest "$cmake_cmd" --install "$b" >"$b/install.log" 2>&1 || { cat "$b/install.log"; fail "install"; }
grep -q 'pkgconfig/gwcore.pc$' "$b/install_manifest.txt" || fail "gwcore.pc not in the install manifest"
if grep -F "$tmp/dest" "$b/install_manifest.txt"; then fail "the install manifest names DESTDIR"; fi
pcpath=$tmp/dest/opt/gwcore/lib/x86_64-linux-gnu/pkgconfig
read -r -a flags <<<"$(PKG_CONFIG_PATH=$pcpath "$pkg_config" --cflags --libs gwcore)"
printf '#include <gwcore/version.h>\n#include <stdio.h>\nint main(void) { puts(gwcore_version()); return 0; }\n' >"$tmp/v.c"
"$cc" -o "$tmp/v" "$tmp/v.c" "${flags[@]}"
out=$(LD_LIBRARY_PATH=$tmp/dest/opt/gwcore/lib/x86_64-linux-gnu "$tmp/v")
[ -n "$out" ] || fail "a program built through the installed gwcore.pc printed no version"
echo "installed with DESTDIR: manifest without it; a program built through gwcore.pc runs (version $out)"
