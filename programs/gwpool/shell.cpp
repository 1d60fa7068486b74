// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// `gwpool shell`: drives a pool through its standard input and output, so
// that scripts, tests and load generators can use one.
//
// The interface behind the commands is gwpool::backend (backend.h): alloc,
// release, find and stats, each returning what the answer needs. The shell
// here only reads lines, checks them and writes answers; it knows nothing of
// the pool. pool_backend (a bare ippool in this process) is the one given
// today; a store-backed backend takes its place behind the same commands and
// answers.
//
// Commands, one a line, parsed by the shell grammar (shell_grammar.h), the
// same for every shell:
//   alloc OWNER [ADDRESS]    -> ok ADDRESS | refused CAUSE TEXT
//   release OWNER [ADDRESS]  -> ok ADDRESS | refused CAUSE TEXT
//   find ADDRESS             -> found ADDRESS OWNER | none
//   stats                    -> stats name=value ...
//   flush                    -> ok N | refused -1 TEXT (with a store only:
//                               N changes made durable by this flush)
//   renew OWNER              -> ok ADDRESS | refused CAUSE TEXT (with a store
//                               only: the lease extended by the lifetime)
//   reclaim                  -> ok N | refused -1 TEXT (with a store only: N
//                               expired leases reclaimed now)
//   quit                     -> bye (and the shell ends)
// While it waits for a line, the shell runs the backend's tick when it is
// due (a store's: expired leases reclaimed, holds ended), so that leases end
// on time in a shell that no line reaches.
// CAUSE is the GTP cause of the refusal (200, 204, 211, 220) or -1 for a
// plain one; TEXT is the pool's reason. A malformed line is answered
// "error TEXT" and changes nothing.

#include "shell.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace gwpool
{
namespace
{

std::string refused(const outcome &o)
{
	return "refused " + std::to_string(o.cause) + " " + o.text;
}

std::string done(const outcome &o)
{
	return o.cause == 0 ? "ok " + o.text : refused(o);
}

/* alloc and release of a parsed line: the backend's call. */
std::string owner_command(backend &be, const request &r)
{
	const struct in46_addr *named = r.has_addr ? &r.addr : nullptr;
	return done(r.cmd == verb::alloc ? be.alloc(r.owner, named) : be.release(r.owner, named));
}

std::string find_command(backend &be, const request &r)
{
	auto h = be.find(r.addr);
	return h ? "found " + h->address + " " + h->owner : "none";
}

std::string stats_command(backend &be)
{
	struct ippool_stats st = {};
	char buf[512];

	st.size = sizeof(st);
	if (be.stats(&st) != 0)
		return "error statistics not available";
	snprintf(buf, sizeof(buf),
	         "stats dynamic_members=%" PRIu64 " static_members=%" PRIu64
	         " dynamic_in_use=%" PRIu64 " static_in_use=%" PRIu64 " dynamic_peak=%" PRIu64
	         " static_peak=%" PRIu64 " allocations=%" PRIu64 " releases=%" PRIu64
	         " release_failures=%" PRIu64 " refused=%" PRIu64 " service_not_supported=%" PRIu64
	         " system_failure=%" PRIu64 " all_dynamic_addresses_occupied=%" PRIu64
	         " unknown_pdp_address_or_type=%" PRIu64,
	         st.dynamic_members, st.static_members, st.dynamic_in_use, st.static_in_use,
	         st.dynamic_peak, st.static_peak, st.allocations, st.releases, st.release_failures,
	         st.refused, st.service_not_supported, st.system_failure,
	         st.all_dynamic_addresses_occupied, st.unknown_pdp_address_or_type);
	return buf + be.lease_figures();
}

/* renew and reclaim: a store's commands, parsed only where the backend has a store. */
std::string lifetime_command(backend &be, const request &r)
{
	return done(r.cmd == verb::renew ? be.renew(r.owner) : be.reclaim());
}

std::string flush_command(backend &be)
{
	std::optional<outcome> o = be.flush();

	/* Parsed only where the backend said it has a flush. */
	return o ? done(*o) : "error unknown command";
}

/* Output gathered into one buffer and written in large pieces. */
struct output {
	int fd;
	std::string buf;
	bool failed = false;

	void flush()
	{
		size_t done = 0;

		while (!failed && done < buf.size()) {
			ssize_t n = write(fd, buf.data() + done, buf.size() - done);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				fprintf(stderr, "gwpool: cannot write the answers: %s\n",
				        strerror(errno));
				failed = true;
				break;
			}
			done += (size_t)n;
		}
		buf.clear();
	}
};

/* Whether a read of fd would wait: then the answers so far go out first. */
bool input_would_wait(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};

	return poll(&p, 1, 0) == 0;
}

/*
 * Wait until in_fd has something to read (a line, its end, an error: the
 * read tells which), running the backend's tick whenever it falls due
 * meanwhile. A tick due now runs first, so that a stream of lines that never
 * leaves the shell waiting does not hold it back either.
 */
void wait_for_input(backend &be, int in_fd)
{
	if (be.timeout_ms() == 0)
		be.tick();
	for (;;) {
		int timeout = be.timeout_ms();
		struct pollfd p[2] = {{in_fd, POLLIN, 0}, {be.wait_fd(), POLLIN, 0}};
		int n = poll(p, p[1].fd >= 0 ? 2 : 1, timeout);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 || p[0].revents != 0)
			return;
		/* Timed out, or the store's own descriptor is ready. */
		be.tick();
	}
}

/* One line ends: answer it; false after quit. */
bool finish_line(backend &be, std::string_view line, bool too_long, output *out)
{
	std::string answer;
	bool go_on = true;

	if (too_long)
		answer = "error line too long";
	else
		go_on = answer_line(be, line, &answer);
	out->buf += answer;
	out->buf += '\n';
	return go_on;
}

} // namespace

bool answer_line(backend &be, std::string_view line, std::string *answer)
{
	request r = parse_line(line, be.limits());

	switch (r.cmd) {
	case verb::error:
		*answer = std::move(r.error);
		break;
	case verb::alloc:
	case verb::release:
		*answer = owner_command(be, r);
		break;
	case verb::find:
		*answer = find_command(be, r);
		break;
	case verb::stats:
		*answer = stats_command(be);
		break;
	case verb::flush:
		*answer = flush_command(be);
		break;
	case verb::renew:
	case verb::reclaim:
		*answer = lifetime_command(be, r);
		break;
	case verb::quit:
		*answer = "bye";
		return false;
	}
	return true;
}

int run_shell(backend &be, int in_fd, int out_fd, bool line_buffered)
{
	static constexpr size_t chunk = 64 * 1024;
	std::vector<char> in(chunk);
	std::string pending; /* the start of a line that the next read continues */
	bool too_long = false;
	output out{out_fd, {}};

	for (;;) {
		if (!out.buf.empty() && input_would_wait(in_fd))
			out.flush();
		if (out.failed)
			return 1;
		wait_for_input(be, in_fd);
		ssize_t n = read(in_fd, in.data(), in.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			fprintf(stderr, "gwpool: cannot read the commands: %s\n", strerror(errno));
			out.flush();
			return 1;
		}
		if (n == 0)
			break;
		std::string_view data(in.data(), (size_t)n);
		while (!data.empty()) {
			size_t nl = data.find('\n');
			std::string_view part = data.substr(0, nl);
			if (!too_long && pending.size() + part.size() > max_line) {
				too_long = true;
				pending.clear();
			}
			if (nl == std::string_view::npos) {
				if (!too_long)
					pending.append(part);
				break;
			}
			data.remove_prefix(nl + 1);
			/* A line whole in this read is answered where it lies, without a copy. */
			std::string_view line = part;
			if (!pending.empty() && !too_long) {
				pending.append(part);
				line = pending;
			}
			bool go_on = finish_line(be, line, too_long, &out);
			pending.clear();
			too_long = false;
			if (line_buffered || out.buf.size() >= chunk || !go_on)
				out.flush();
			if (!go_on)
				return out.failed ? 1 : 0;
			if (out.failed)
				return 1;
		}
	}
	/* A last line without its newline is a line too. */
	if (!pending.empty() || too_long)
		finish_line(be, pending, too_long, &out);
	out.flush();
	return out.failed ? 1 : 0;
}

} // namespace gwpool
