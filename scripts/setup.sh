#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# Install the Debian packages that building and testing need, and only those
# that are missing: on a ready machine this installs nothing, asks for no
# password and needs no network. Plain POSIX sh, so that it runs on a fresh
# system before anything else is there. Made for Debian 13 (trixie) and
# Debian 12 (bookworm), whose packages carry the same names.
#
#   sh scripts/setup.sh        what make build, run, test and bench need
#   sh scripts/setup.sh deb    what make deb needs: debian/control's build
#                              dependencies, dpkg-buildpackage and lintian
#
# As root it calls apt-get itself; otherwise through sudo, in one call, so
# that there is at most one password prompt. When that cannot work (no sudo,
# no rights, or no terminal to ask for the password on) it says why, then
# what to run as root, and fails.
#
# apt's output goes to a log (build/setup.log, or SETUP_LOG); the screen
# shows one line of progress on a terminal, and the log's end when apt fails.
set -eu

# The packages, one a line with what needs it, so that a list is easy to
# extend and to merge. libclang-rt-dev and llvm follow Debian's default
# clang, whatever its version.
packages=$(sed 's/#.*//' <<'LIST'
make                        # build
cmake                       # build
g++                         # build
pkg-config                  # build
libtalloc-dev               # hierarchical memory contexts (the library)
libsqlite3-dev              # the lease store (libgwcore-lease)
sqlite3                     # the sqlite3 shell: another client holding the lease store's lock in its tests
libcli11-dev                # gwpool's command line (header-only)
libgtest-dev                # unit tests
clang                       # fuzz targets (libFuzzer)
libclang-rt-dev             # sanitizer and libFuzzer runtimes
llvm                        # llvm-symbolizer: sanitizer and fuzzer reports with source lines
valgrind                    # memcheck of the programs, callgrind in make bench
libbenchmark-dev            # make bench
abigail-tools               # ABI check of the installed library
python3                     # pool statistics text checked by an independent parser
python3-prometheus-client   # the independent parser of the statistics text
groff-base                  # gwpool(1) checked
libpq-dev                   # the lease store's PostgreSQL backend
postgresql                  # the servers its tests start (and the fault test's, with python3)
prometheus                  # promtool: the statistics text checked as Prometheus reads it
LIST
)
# make deb's, beside debian/control's Build-Depends (which must agree).
deb_packages=$(sed 's/#.*//' <<'LIST'
make                        # make deb
build-essential             # what dpkg-buildpackage takes as given (C and C++ compilers)
dpkg-dev                    # dpkg-buildpackage
debhelper                   # Build-Depends: dh, compat 13
cmake                       # Build-Depends
pkg-config                  # Build-Depends
libtalloc-dev               # Build-Depends
libsqlite3-dev              # Build-Depends
libcli11-dev                # Build-Depends (gwpool's command line)
libpq-dev                   # Build-Depends (the PostgreSQL backend is configured with the tree)
git                         # the tracked files that make deb builds from
lintian                     # the package check
LIST
)

say() { printf 'setup: %s\n' "$*" >&2; }

# --- The install itself, as root ---------------------------------------------

# Progress of apt-get, from its status lines ("dlstatus:1:42.5:..." and
# "pmstatus:pkg:42.5:..."), as one line rewritten in place.
progress() {
	awk -F: '
		$1 == "dlstatus" { show("downloading", $3) }
		$1 == "pmstatus" { show("installing ", $3) }
		# rewritten only when the figure changes
		function show(what, pct,   line) {
			line = sprintf("setup: %s %3d%%", what, pct)
			if (line != last) { printf "\r%s", line; fflush(); last = line }
		}
		END { if (last != "") printf "\r%40s\r", "" }' >&2
}

# run_logged LOG COMMAND...: the command's output appended to LOG, its
# status lines (descriptor 3) to the progress line on a terminal. Returns the
# command's status.
run_logged() {
	log=$1
	shift
	if [ -t 2 ]; then
		status=$({ {
			"$@" -o APT::Status-Fd=3 3>&1 >>"$log" 2>&1
			echo $? >&4
		} | progress; } 4>&1)
		return "$status"
	fi
	"$@" >>"$log" 2>&1
}

# install_as_root LOG PACKAGE...: update the package lists, install, quietly.
install_as_root() {
	log=$1
	shift
	export DEBIAN_FRONTEND=noninteractive
	if run_logged "$log" apt-get -q update &&
		run_logged "$log" apt-get -q -y --no-install-recommends install "$@"; then
		return 0
	fi
	say "apt-get failed; the end of its log ($log):"
	tail -n 25 "$log" >&2
	return 1
}

if [ "${1:-}" = "--as-root" ]; then
	shift
	install_as_root "$@"
	exit
fi

# --- What is missing, and who installs it ------------------------------------

case "${1:-}" in
"") ;;
deb) packages=$deb_packages ;;
*)
	say "unknown argument '$1' (none, or deb)"
	exit 2
	;;
esac

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
	say "this set-up installs Debian packages (Debian 13 or 12) and needs dpkg and apt-get."
	say "Install the equivalents of these yourself:" $packages
	exit 1
fi

missing=
for p in $packages; do
	if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$'; then
		missing="$missing $p"
	fi
done
missing=${missing# }
[ -n "$missing" ] || exit 0

if [ -r /etc/os-release ]; then
	release=$(. /etc/os-release && printf '%s %s' "${ID:-}" "${VERSION_ID:-}")
	case "$release" in
	"debian 12" | "debian 13") ;;
	*) say "made for Debian 13 (trixie) and 12 (bookworm), this is ${release:-unknown}: trying anyway" ;;
	esac
fi

install_line="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing"

# Tell why, then what to run as root, and fail.
as_root_please() {
	say "$1"
	say "missing packages: $missing"
	say "run this as root, then run this command again:"
	printf '\n    %s\n\n' "$install_line" >&2
	exit 1
}

here=$(cd "$(dirname "$0")/.." && pwd)
log=${SETUP_LOG:-$here/build/setup.log}
mkdir -p "$(dirname "$log")"
# Started by the caller, so that the log stays the caller's when root
# appends to it.
log_start() {
	printf '=== %s: installing %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" "$missing" >>"$log"
}

if [ "$(id -u)" -eq 0 ]; then
	say "installing $missing (log: $log)"
	log_start
	install_as_root "$log" $missing
	exit
fi

command -v sudo >/dev/null 2>&1 ||
	as_root_please "not root, and sudo is not installed"
# sudo asks for the password on the terminal. Without one it can only go on
# when it needs no password (NOPASSWD, or a password given a moment ago).
# The first reason given is the one that stops it: a user outside the groups
# that Debian's sudoers lets in would be refused even with a terminal.
if ! sudo -n true 2>/dev/null; then
	in_sudo_group=no
	for g in $(id -Gn); do
		case "$g" in sudo | admin | wheel) in_sudo_group=yes ;; esac
	done
	no_tty=no
	(: </dev/tty) 2>/dev/null || no_tty=yes
	if [ "$in_sudo_group" = no ] && [ "$no_tty" = yes ]; then
		as_root_please "not root, and $(id -un) is not in the sudo group, so sudo would refuse (nor is there a terminal to ask for a password on)"
	fi
	[ "$no_tty" = no ] ||
		as_root_please "not root, and no terminal to ask for sudo's password on (from a terminal, sudo can ask)"
fi
say "installing through sudo: $missing (log: $log)"
log_start
# One sudo call for the update and the install, so one password prompt at
# most; the prompt goes to the terminal, not to the log.
sudo sh "$here/scripts/setup.sh" --as-root "$log" $missing ||
	as_root_please "installing through sudo failed"
