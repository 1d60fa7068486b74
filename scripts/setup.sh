#!/bin/sh
# Install the Debian packages that building and testing need, and only those
# that are missing: on a ready machine this installs nothing, asks for no
# password and needs no network. Plain POSIX sh, so that it runs on a fresh
# system before anything else is there. Made for Debian 12 (bookworm).
#
# As root it calls apt-get itself; otherwise through sudo, in one call, so
# that there is at most one password prompt. When that cannot work (no sudo,
# no rights, or no terminal to ask for the password on) it says what to run
# as root, and fails.
set -eu

# The packages, one group a line with what needs it. libclang-rt-dev follows
# Debian's default clang, whatever its version.
packages=$(sed 's/#.*//' <<'LIST'
make cmake g++ pkg-config   # build
libtalloc-dev               # hierarchical memory contexts (the libraries)
libsqlite3-dev              # the lease store (libgwcore-lease)
libgtest-dev                # unit tests
clang libclang-rt-dev       # fuzz targets (libFuzzer), sanitizer runtimes
valgrind                    # memcheck of the programs, callgrind in make bench
libbenchmark-dev            # make bench
abigail-tools               # ABI check of the installed libraries
libpq-dev                   # the lease store's PostgreSQL backend
postgresql python3          # the servers its tests start, and their fault test
python3-prometheus-client groff-base # pool statistics text checked by an independent parser; gwpool(1) checked
LIST
)

say() { printf 'setup: %s\n' "$*" >&2; }

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
	say "this set-up installs Debian packages (Debian 12, bookworm) and needs dpkg and apt-get."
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
	[ "$release" = "debian 12" ] || say "made for Debian 12 (bookworm), this is ${release:-unknown}: trying anyway"
fi

install_line="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing"

# Tell what to run as root, then fail: why, as the first argument.
as_root_please() {
	say "$1"
	say "missing packages: $missing"
	say "run this as root, then run this command again:"
	printf '\n    %s\n\n' "$install_line" >&2
	exit 1
}

if [ "$(id -u)" -eq 0 ]; then
	say "installing $missing"
	sh -c "$install_line"
	exit
fi

command -v sudo >/dev/null 2>&1 ||
	as_root_please "not root, and sudo is not installed"
# sudo asks for the password on the terminal. Without one it can only go on
# when it needs no password (NOPASSWD, or a password given a moment ago).
if ! sudo -n true 2>/dev/null && ! (: </dev/tty) 2>/dev/null; then
	as_root_please "not root, and no terminal to ask for sudo's password on (from a terminal, sudo can ask)"
fi
say "installing through sudo: $missing"
# One sudo call for both steps, so one password prompt at most. The variable
# is set by env under sudo, which would drop it from our environment.
sudo env DEBIAN_FRONTEND=noninteractive sh -c "$install_line" ||
	as_root_please "installing through sudo failed"
