#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# A PostgreSQL server of its own for one test program: made with initdb in a
# fresh temporary folder, run by an unprivileged user (PostgreSQL refuses to
# run as root, and CI runs as root), reachable only through a Unix socket in
# that folder (no TCP), and removed with its folder at the end.
#
#   pg-server.sh start WATCH_PID [FSYNC]  make and start a server; prints its folder
#                                         on standard output. When process WATCH_PID
#                                         ends (even by SIGKILL), a guard stops the
#                                         server and removes the folder. FSYNC is
#                                         on or off (default off: tests simulate
#                                         server crashes, not power cuts).
#   pg-server.sh stop DIR                 stop the server and remove its folder
#   pg-server.sh crash DIR                stop it at once (as a crash), keep the data
#   pg-server.sh restart DIR              crash, then start again on the same data
#   pg-server.sh uri DIR                  the connection URI (database gw, user gw)
#   pg-server.sh halt DIR                 stop it cleanly, keep the data
#   pg-server.sh resume DIR               start a halted or crashed server again
#   pg-server.sh pause DIR                stop (SIGSTOP) the server and all its processes
#   pg-server.sh continue DIR             let them run again (SIGCONT)
#   pg-server.sh template DIR             make a cluster (initdb, never started) in
#                                         DIR/data for start to copy; DIR is replaced
#
# When GW_PG_TEMPLATE names such a DIR, start copies its cluster instead of
# running initdb, which takes most of a start (the suite starts a server per
# test case and makes the template once, as a CTest fixture); without one,
# or when it is missing, start runs initdb.
#
# Every wait is bounded; on failure the reason goes to standard error
# (with the server's log) and the exit status is 1.
set -eu

say() { printf 'pg-server: %s\n' "$*" >&2; }

bindir() {
	for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
		if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then
			printf '%s\n' "$d"
			return 0
		fi
	done
	say "no PostgreSQL server found under /usr/lib/postgresql/*/bin (Debian package postgresql; scripts/setup.sh installs it)"
	return 1
}

# Run a command as the folder's owner: as root through setpriv as nobody,
# otherwise as ourselves.
as_owner() {
	if [ "$(id -u)" -eq 0 ]; then
		setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- "$@"
	else
		"$@"
	fi
}

ctl() {
	dir=$1
	shift
	as_owner "$(bindir)/pg_ctl" -D "$dir/data" -l "$dir/server.log" "$@"
}

show_log() {
	[ -r "$1/server.log" ] && tail -20 "$1/server.log" >&2 || true
}

start_server() {
	dir=$1
	if ! ctl "$dir" -w -t 30 start >"$dir/pg_ctl.out" 2>&1; then
		cat "$dir/pg_ctl.out" >&2
		show_log "$dir"
		say "the server in $dir did not start within 30 s"
		return 1
	fi
}

# init_cluster BINDIR DIR: initdb into DIR/data, as the folder's owner.
init_cluster() {
	if ! as_owner "$1/initdb" -D "$2/data" -U gw --auth=trust -E UTF8 --locale=C \
		--no-sync >"$2/initdb.out" 2>&1; then
		cat "$2/initdb.out" >&2
		say "initdb failed"
		return 1
	fi
}

# A cluster for start to copy: made in a temporary folder as a server's is
# (as root, by nobody, where nobody may write), then moved to DIR.
cmd_template() {
	target=$1
	bin=$(bindir)
	dir=$(mktemp -d /tmp/gwpg.XXXXXX)
	chmod 0755 "$dir"
	mkdir "$dir/data"
	if [ "$(id -u)" -eq 0 ]; then
		chown nobody:nogroup "$dir" "$dir/data"
	fi
	if ! init_cluster "$bin" "$dir"; then
		rm -rf "$dir"
		return 1
	fi
	# Only a template of this script is replaced, never another folder.
	if [ -e "$target" ] && [ ! -f "$target/data/PG_VERSION" ] && [ -n "$(ls -A "$target")" ]; then
		rm -rf "$dir"
		say "not replacing $target: not a template of this script"
		return 1
	fi
	rm -rf "$target"
	mkdir -p "$target"
	if ! cp -a "$dir/data" "$target/data"; then
		rm -rf "$dir" "$target"
		say "could not copy the cluster to $target"
		return 1
	fi
	rm -rf "$dir"
}

cmd_start() {
	watch=$1
	fsync=${2:-off}
	bin=$(bindir)
	dir=$(mktemp -d /tmp/gwpg.XXXXXX)
	chmod 0755 "$dir"
	mkdir "$dir/data" "$dir/sock"
	if [ "$(id -u)" -eq 0 ]; then
		chown nobody:nogroup "$dir" "$dir/data" "$dir/sock"
	fi
	template=${GW_PG_TEMPLATE:-}
	if [ -n "$template" ] && [ -f "$template/data/PG_VERSION" ]; then
		# As root the copy keeps the owner the template's initdb ran as.
		rmdir "$dir/data"
		if ! cp -a "$template/data" "$dir/data"; then
			rm -rf "$dir"
			say "could not copy the cluster of $template"
			return 1
		fi
	elif ! init_cluster "$bin" "$dir"; then
		rm -rf "$dir"
		return 1
	fi
	cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir/sock'
unix_socket_permissions = 0700
fsync = $fsync
max_connections = 60
shared_buffers = 32MB
logging_collector = off
CONF
	# Reachable by the owner through the socket only.
	printf 'local all all trust\n' >"$dir/data/pg_hba.conf"
	if [ "$(id -u)" -eq 0 ]; then
		# root connects as well: the socket folder lets it in.
		chmod 0777 "$dir/sock"
		sed -i "s/^unix_socket_permissions = 0700/unix_socket_permissions = 0777/" "$dir/data/postgresql.conf"
		chown nobody:nogroup "$dir/data/postgresql.conf" "$dir/data/pg_hba.conf"
	fi
	if ! start_server "$dir"; then
		cmd_stop "$dir"
		return 1
	fi
	if ! as_owner "$bin/psql" -X -q -h "$dir/sock" -U gw -d postgres -c 'CREATE DATABASE gw' >"$dir/psql.out" 2>&1; then
		cat "$dir/psql.out" >&2
		cmd_stop "$dir"
		say "could not create the test database"
		return 1
	fi
	# The guard: when the watched process ends, however it ends, the
	# server goes and its folder with it. Detached from the caller's
	# terminal and output, so that it never holds a pipe open.
	setsid sh -c '
		while kill -0 "$1" 2>/dev/null; do sleep 1; done
		[ -d "$2" ] && sh "$3" stop "$2"
	' guard "$watch" "$dir" "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" \
		</dev/null >/dev/null 2>&1 &
	printf '%s\n' "$dir"
}

cmd_stop() {
	dir=$1
	[ -d "$dir" ] || return 0
	# A paused server would not stop.
	signal_server "$dir" CONT 2>/dev/null || true
	if [ -f "$dir/data/postmaster.pid" ]; then
		ctl "$dir" -m fast -w -t 10 stop >/dev/null 2>&1 ||
			ctl "$dir" -m immediate -w -t 10 stop >/dev/null 2>&1 || true
	fi
	case "$dir" in
	/tmp/gwpg.*) rm -rf "$dir" ;;
	*) say "not removing $dir: not a folder of this script" ;;
	esac
}

# The server's processes: the postmaster (first line of postmaster.pid) and
# its children, by their ids.
server_pids() {
	[ -f "$1/data/postmaster.pid" ] || return 0
	pm=$(head -1 "$1/data/postmaster.pid")
	printf '%s\n' "$pm"
	ps -o pid= --ppid "$pm" 2>/dev/null || true
}

# Send a signal to every process of the server, the postmaster first: once
# it is stopped it starts no process that the signal would miss.
signal_server() {
	pids=$(server_pids "$1")
	[ -n "$pids" ] || { say "no server runs in $1"; return 1; }
	for p in $pids; do kill -s "$2" "$p" 2>/dev/null || true; done
}

cmd_crash() {
	ctl "$1" -m immediate -w -t 10 stop >/dev/null 2>&1
}

case "${1:-}" in
start) [ $# -ge 2 ] || { say "start needs the pid to watch"; exit 2; }
	cmd_start "$2" "${3:-off}" ;;
stop) cmd_stop "$2" ;;
crash) cmd_crash "$2" ;;
restart) cmd_crash "$2" || true
	start_server "$2" ;;
halt) ctl "$2" -m fast -w -t 10 stop >/dev/null 2>&1 ;;
resume) start_server "$2" ;;
pause) signal_server "$2" STOP ;;
continue) signal_server "$2" CONT ;;
uri) printf 'postgresql:///gw?host=%s/sock&user=gw\n' "$2" ;;
template) [ $# -ge 2 ] || { say "template needs the folder to make"; exit 2; }
	cmd_template "$2" ;;
*) say "usage: pg-server.sh start WATCH_PID [FSYNC] | stop DIR | crash DIR | restart DIR | uri DIR | halt DIR | resume DIR | pause DIR | continue DIR | template DIR"
	exit 2 ;;
esac
