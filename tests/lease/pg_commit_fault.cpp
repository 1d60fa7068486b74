// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// libpq's PQsendQuery as the tests see it (pg_commit_fault.h). A fault
// takes the connection's socket away under libpq: the descriptor libpq
// holds is made (dup2) one end of a socketpair whose other end is closed,
// so that libpq's next read sees the connection end and its next write
// fails, as on a broken connection. What the server sees depends on when
// the real socket is closed, and whether at all.
#include "pg_commit_fault.h"

#include <dlfcn.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{

std::atomic<int> armed{static_cast<int>(CommitFault::none)};
std::atomic<int> met{0};
std::mutex held_lock;
std::vector<int> held;      // real sockets kept open so that the server never sees them close
std::function<void()> step; // run by CommitFault::step_first

using SendQuery = int (*)(PGconn *, const char *);

SendQuery real_send_query()
{
	static SendQuery real = reinterpret_cast<SendQuery>(dlsym(RTLD_NEXT, "PQsendQuery"));
	if (!real) {
		std::fprintf(stderr, "pg_commit_fault: no PQsendQuery after the tests' own\n");
		std::abort();
	}
	return real;
}

// Put a dead end in place of the connection's socket. The real socket is
// closed by it unless keep, when a duplicate of it stays open here.
void cut(PGconn *conn, bool keep)
{
	int fd = PQsocket(conn);
	int pair[2];
	if (fd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
		std::fprintf(stderr, "pg_commit_fault: cannot cut the connection\n");
		std::abort();
	}
	close(pair[1]);
	if (keep) {
		std::lock_guard<std::mutex> g(held_lock);
		held.push_back(dup(fd));
	}
	dup2(pair[0], fd);
	close(pair[0]);
}

// Send what libpq holds and wait (10 s at most) for the server's answer to
// arrive on the socket, without reading it.
void await_answer(PGconn *conn)
{
	pollfd p{PQsocket(conn), POLLOUT, 0};
	for (int i = 0; i < 1000 && PQflush(conn) > 0; i++)
		poll(&p, 1, 10);
	p.events = POLLIN;
	if (poll(&p, 1, 10000) != 1) {
		std::fprintf(stderr, "pg_commit_fault: no answer to COMMIT within 10 s\n");
		std::abort();
	}
}

} // namespace

void before_commit(std::function<void()> s)
{
	step = std::move(s);
}

void fail_next_commit(CommitFault fault)
{
	armed = static_cast<int>(fault);
}

int commit_faults_met()
{
	return met;
}

extern "C" int PQsendQuery(PGconn *conn, const char *query)
{
	CommitFault fault = static_cast<CommitFault>(armed.load());
	if (fault == CommitFault::none || !conn || !query || std::strcmp(query, "COMMIT") != 0)
		return real_send_query()(conn, query);
	armed = static_cast<int>(CommitFault::none);
	met++;
	switch (fault) {
	case CommitFault::answer_lost: {
		int sent = real_send_query()(conn, query);
		if (sent)
			await_answer(conn);
		cut(conn, false);
		return sent;
	}
	case CommitFault::not_sent:
		cut(conn, false);
		return real_send_query()(conn, query);
	case CommitFault::abandoned:
		cut(conn, true);
		return real_send_query()(conn, query);
	case CommitFault::step_first:
		if (step)
			step();
		return real_send_query()(conn, query);
	case CommitFault::none:
		break;
	}
	return real_send_query()(conn, query);
}
