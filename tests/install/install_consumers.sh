#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# Install a build into a temporary prefix, move the installed tree to another
# folder, then build programs against the moved files alone, four ways: through pkg-config and through CMake's
# find_package, each against the shared and against the static libraries.
# The programs are the C and C++ consumers of this folder, which include
# every public header (the lease store's in a consumer of its own), and the C and C++ examples of examples/, whose output
# is compared with expected/. A program linked against the shared libraries
# runs with only the prefix on its library path. Catches a header or library
# missing from the install rules, a header that does not compile as C or as
# C++17, a pkg-config file or CMake package whose flags or targets do not
# link or that names the folder it was installed to, a library installed
# that should not be, a shared library that is not found, or not used, and a program that
# does not link as plain C.
#
# usage: install_consumers.sh <cmake> <build dir> <C compiler> <C++ compiler>
#        <source dir of the consumers> <examples dir> <libdir> <includedir>
#        <version> [extra compile and link flags]
# libdir and includedir are relative to the prefix, as the install rules use them.
set -euo pipefail

cmake_cmd=$1
build=$2
cc=$3
cxx=$4
srcdir=$5
examples=$6
libdir=$7
includedir=$8
version=${9}
extra=${10:-}
pkg_config=${PKG_CONFIG:-pkg-config}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/gwcore-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
out=$prefix/out
mkdir "$out"

fail() {
	echo "FAILED: $*"
	exit 1
}

# Installed into one folder and then moved to another before anything is
# built against it: the pkg-config file and the CMake package must find
# their files from where they are, not from where they were installed.
"$cmake_cmd" --install "$build" --prefix "$prefix/staging" >"$prefix/install.log" ||
	{ cat "$prefix/install.log"; exit 1; }
mv "$prefix/staging" "$prefix/tree"
prefix_out=$prefix
prefix=$prefix/tree
lib=$prefix/$libdir
if grep -rl "$prefix_out/staging" "$prefix"; then fail "installed files name the folder they were installed to"; fi

# One shared library, libgwcore, with its soname, real name and development
# link, carrying no search path into the build tree; its archive; nothing
# of the internal libraries (the tunnelling-element layer, the programs'
# start-up).
[ -f "$lib/libgwcore.a" ] || fail "libgwcore.a not installed"
[ -L "$lib/libgwcore.so" ] && [ -L "$lib/libgwcore.so.0" ] || fail "libgwcore.so or libgwcore.so.0 missing"
[ "$(readlink "$lib/libgwcore.so.0")" = "libgwcore.so.$version" ] ||
	fail "libgwcore.so.0 points to $(readlink "$lib/libgwcore.so.0"), not libgwcore.so.$version"
# The lease store's library beside it, in the same forms.
[ -f "$lib/libgwcore-lease.a" ] || fail "libgwcore-lease.a not installed"
[ "$(readlink "$lib/libgwcore-lease.so.0")" = "libgwcore-lease.so.$version" ] ||
	fail "libgwcore-lease.so.0 points to $(readlink "$lib/libgwcore-lease.so.0"), not libgwcore-lease.so.$version"
others=$(cd "$lib" && find . -maxdepth 1 \( -name 'lib*.so*' -o -name 'lib*.a' \) ! -name 'libgwcore.*' ! -name 'libgwcore-lease.*' | sort)
[ -z "$others" ] || fail "libraries other than libgwcore and libgwcore-lease installed: $others"
for h in gwcore/startup.h tessel/gtpie.h; do
	[ ! -e "$prefix/$includedir/$h" ] || fail "internal header $h installed"
done
dyn=$(readelf -d "$lib/libgwcore.so")
grep -q "Library soname: \[libgwcore.so.0\]" <<<"$dyn" || fail "libgwcore.so: soname is not libgwcore.so.0"
if grep -E "R(UN)?PATH" <<<"$dyn"; then fail "libgwcore.so carries a search path"; fi
# The library uses nothing of the C++ runtime, so it never brings it into a
# C program (in a sanitizer build the runtime may need it).
if [ -z "$extra" ] && grep -q "libstdc++" <<<"$dyn"; then fail "libgwcore.so needs libstdc++"; fi

# Runs program with only the prefix on the library path; its standard output
# and standard error must be expected/<name>.out and .err when those exist,
# else its output must end in "checks passed".
run() {
	local exe=$1 name=$2 rc=0
	LD_LIBRARY_PATH=$lib "$exe" >"$out/stdout" 2>"$out/stderr" || rc=$?
	if [ "$rc" -ne 0 ]; then
		cat "$out/stdout" "$out/stderr"
		fail "$exe exited with status $rc"
	fi
	if [ -f "$srcdir/expected/$name.out" ]; then
		diff -u "$srcdir/expected/$name.out" "$out/stdout" || fail "$exe: standard output differs"
		diff -u "$srcdir/expected/$name.err" "$out/stderr" || fail "$exe: standard error differs"
	else
		grep -q "checks passed$" "$out/stdout" || { cat "$out/stdout" "$out/stderr"; fail "$exe"; }
	fi
	echo "ran $exe"
}

# A shared program must load libgwcore from the prefix; a static one no
# shared gwcore library at all.
check_linkage() {
	local exe=$1 form=$2 deps
	deps=$(LD_LIBRARY_PATH=$lib ldd "$exe")
	if [ "$form" = static ]; then
		if grep -E "libgw" <<<"$deps"; then fail "$exe loads a shared gwcore library"; fi
	else
		grep -q "libgwcore.so.0 => $lib/libgwcore.so.0" <<<"$deps" || { echo "$deps"; fail "$exe: libgwcore.so.0 not from $lib"; }
		if grep -E "libgw[a-z-]*\.so\.0 => " <<<"$deps" | grep -v " => $lib/"; then
			fail "$exe loads a gwcore library from outside $lib"
		fi
	fi
}

read -r -a extra_flags <<<"$extra"
cflags=(-std=c11 -Wall -Wextra -Werror -pedantic "${extra_flags[@]}")
cxxflags=(-std=c++17 -Wall -Wextra -Werror -pedantic "${extra_flags[@]}")

# --- pkg-config. Only the temporary prefix may supply gwcore; talloc comes
# from the system.
export PKG_CONFIG_PATH="$lib/pkgconfig"
"$pkg_config" --exists gwcore || fail "gwcore.pc not installed under $lib/pkgconfig"
read -r -a pc_cflags <<<"$("$pkg_config" --cflags gwcore talloc)"
# The file finds its prefix from its own folder, so its paths hold "..".
named=0
for f in "${pc_cflags[@]}"; do
	[[ $f == -I* ]] && [ "$(realpath -m "${f#-I}")" = "$prefix/$includedir" ] && named=1
done
[ $named -eq 1 ] || fail "pkg-config --cflags does not name $prefix/$includedir: ${pc_cflags[*]}"
# The consumers name gwcore alone; the examples also talloc, whose root
# context they hand to logging. A static link takes what pkg-config --static
# lists, the gwcore libraries as their archives: -l would choose the shared
# library next to each.
pc_libs() {
	local f
	if [ "$1" = shared ]; then
		"$pkg_config" --libs "${@:2}"
		return
	fi
	for f in $("$pkg_config" --static --libs "${@:2}"); do
		if [[ $f == -l* && -f $lib/lib${f#-l}.a ]]; then f=-l:lib${f#-l}.a; fi
		printf '%s ' "$f"
	done
}

for form in shared static; do
	read -r -a libs <<<"$(pc_libs "$form" gwcore)"
	read -r -a exlibs <<<"$(pc_libs "$form" gwcore talloc)"
	"$cc" "${cflags[@]}" "${pc_cflags[@]}" -o "$out/consumer_c_$form" "$srcdir/consumer.c" "${libs[@]}"
	"$cxx" "${cxxflags[@]}" "${pc_cflags[@]}" -o "$out/consumer_cxx_$form" "$srcdir/consumer.cpp" "${libs[@]}"
	"$cc" "${cflags[@]}" "${pc_cflags[@]}" -o "$out/gateway_c_$form" "$examples/gateway.c" "${exlibs[@]}"
	"$cxx" "${cxxflags[@]}" "${pc_cflags[@]}" -o "$out/gateway_cxx_$form" "$examples/gateway.cpp" "${exlibs[@]}"
	read -r -a leaselibs <<<"$(pc_libs "$form" gwcore-lease)"
	read -r -a lease_cflags <<<"$("$pkg_config" --cflags gwcore-lease)"
	"$cc" "${cflags[@]}" "${lease_cflags[@]}" -o "$out/lease_consumer_$form" "$srcdir/lease_consumer.c" "${leaselibs[@]}"
	for p in consumer_c consumer_cxx gateway_c gateway_cxx lease_consumer; do
		check_linkage "$out/${p}_$form" "$form"
		run "$out/${p}_$form" "$p"
	done
done

# --- CMake: the consumers and the examples' own CMake project, against the
# package of the prefix only; no search path is built into the programs.
"$cmake_cmd" -S "$srcdir/cmake" -B "$prefix/cmake-build" \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
	-DCMAKE_C_FLAGS="-Wall -Wextra -Werror $extra" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $extra" \
	-DCMAKE_EXE_LINKER_FLAGS="$extra" \
	-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
	-DCMAKE_SKIP_BUILD_RPATH=ON \
	-DGW_EXPECTED_PREFIX="$prefix" -DGW_CONSUMER_DIR="$srcdir" -DGW_EXAMPLES_DIR="$examples" \
	>"$prefix/cmake.log" 2>&1 || { cat "$prefix/cmake.log"; fail "CMake consumer configuration"; }
"$cmake_cmd" --build "$prefix/cmake-build" --parallel 4 >"$prefix/cmake-build.log" 2>&1 ||
	{ cat "$prefix/cmake-build.log"; fail "CMake consumer build"; }
for form in shared static; do
	for p in consumer_c consumer_cxx lease_consumer; do
		check_linkage "$prefix/cmake-build/${p}_$form" "$form"
		run "$prefix/cmake-build/${p}_$form" "$p"
	done
	for p in gateway_c gateway_cxx; do
		check_linkage "$prefix/cmake-build/examples/${p}_$form" "$form"
		run "$prefix/cmake-build/examples/${p}_$form" "$p"
	done
done
