// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The shell of one node of a shared store. Its commands and answers are
// those of the single-node shell:
//   alloc OWNER [ADDRESS]   -> ok ADDRESS | refused CAUSE TEXT
//   release OWNER [ADDRESS] -> ok ADDRESS | refused CAUSE TEXT
//   find ADDRESS            -> found ADDRESS OWNER | none
//   stats                   -> stats name=value ...
//   flush                   -> ok 0 (every answer is already durable)
//   renew OWNER             -> ok ADDRESS | refused CAUSE TEXT
//   reclaim                 -> ok N | refused -1 TEXT
//   quit                    -> bye (and the shell ends)
// While no line arrives the node's tick runs when the store says it is due
// (its ownership renewed, expired leases reclaimed, holds ended).
// A line is parsed by the shell grammar (shell_grammar.h). The changes of
// the lines that arrived together are submitted together (the store sends
// them as one batch, one transaction), and the answers are written, in the
// order of the lines, once the store has settled them all. That is why this
// shell runs its own loop over the store's event-loop calls rather than the
// single-node shell's backend interface, which answers each line before it
// reads the next.
#include "node_shell.h"
#include "store_backend.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell_grammar.h"

namespace gwpool
{

std::string store_addr_text(const struct in46_addr &a)
{
	char buf[INET6_ADDRSTRLEN];
	if (a.len == 4)
		return inet_ntop(AF_INET, &a.v4, buf, sizeof(buf)) ? buf : "-";
	if (a.len != 8 && a.len != 16)
		return "-";
	struct in6_addr v6 = a.v6;
	if (a.len == 8)
		std::memset(v6.s6_addr + 8, 0, 8);
	return inet_ntop(AF_INET6, &v6, buf, sizeof(buf)) ? buf : "-";
}

// Whatever the server or the library put in a text, a client reading one
// line per request stays in step.
std::string printable(const std::string &text)
{
	std::string out;
	for (char c : text) {
		unsigned char b = static_cast<unsigned char>(c);
		if (b < ' ' || b == 0x7f) {
			if (!out.empty() && out.back() != ' ')
				out += ' ';
		} else {
			out += c;
		}
	}
	while (!out.empty() && out.back() == ' ')
		out.pop_back();
	return out;
}

namespace
{

/* The store's owners are text of its own limit; it always has a flush. */
constexpr shell_limits node_limits = {GWCORE_LEASE_OWNER_MAX, true, true};

bool in_static(const in46_addr &a, const in46_prefix &stat)
{
	return stat.addr.len && a.len == stat.addr.len &&
	       in46a_within_prefix(&a, &stat.addr, stat.prefixlen);
}

/* The address of a find as the store looks it up: a dynamic IPv6 member by its /64. */
in46_addr find_key(in46_addr a, const in46_prefix &stat)
{
	if (a.len == 16 && !in_static(a, stat))
		a.len = 8;
	return a;
}

/* The cause a refusal is answered with: the pool's, else -1 (the store's own). */
int cause_of(int result)
{
	return result >= -220 ? result : -1;
}

std::string refusal(int result, const std::string &why)
{
	return "refused " + std::to_string(cause_of(result)) + " " + printable(why);
}

// One line of input: a change to submit, a find, or a line answered at once.
struct line {
	bool change = false;
	gwcore_lease_request req{};
	std::string owner; // the bytes req.owner points at
	bool find = false;
	in46_addr addr{};           // find: the key
	bool named_release = false; // release OWNER ADDRESS: checked against the store first
	bool quit = false;
	bool stats = false;
	bool reclaim = false;
	std::string answer; // set once answered
};

class shell
{
      public:
	shell(gwcore_lease_store *s, gwcore_lease_pool *p, std::string node, in46_prefix stat,
	      int family, bool ends)
	    : store_(s), pool_(p), node_(std::move(node)), stat_(stat), family_(family), ends_(ends)
	{
	}

	int run();

      private:
	void read_line(std::string_view text, line &l) const;
	bool take(std::string_view text);
	void line_too_long();
	void flush();
	void settle();
	std::string find(const in46_addr &key);
	std::string named_release(const line &l);
	std::string reclaim();
	std::string stats_line();
	void tick_if_due();
	bool answers_written();

	gwcore_lease_store *store_;
	gwcore_lease_pool *pool_;
	std::string node_;
	in46_prefix stat_;
	int family_;
	// The pool has a lifetime or a hold-down: the stats answer adds their figures.
	bool ends_;
	std::vector<line> lines_;
	// Submitted changes not yet settled: ticket -> index in lines_.
	std::unordered_map<uint64_t, size_t> waiting_;
	bool too_long_ = false; /* the line being read is over the limit */
};

void shell::read_line(std::string_view text, line &l) const
{
	request r = parse_line(text, node_limits);
	switch (r.cmd) {
	case verb::error:
		l.answer = std::move(r.error);
		break;
	case verb::quit:
		l.quit = true;
		break;
	case verb::stats:
		l.stats = true;
		break;
	case verb::flush:
		l.answer = "ok 0"; /* every answer is durable once written */
		break;
	case verb::reclaim:
		l.reclaim = true;
		break;
	case verb::alloc:
	case verb::release:
	case verb::renew:
		l.owner = std::string(r.owner);
		l.req.size = sizeof(l.req);
		l.req.kind = r.cmd == verb::alloc     ? GWCORE_LEASE_REQ_ALLOC
		             : r.cmd == verb::release ? GWCORE_LEASE_REQ_RELEASE
		                                      : GWCORE_LEASE_REQ_RENEW;
		l.req.pool = pool_;
		l.req.addr.len = family_ == 6 ? 16 : 4;
		if (r.has_addr) {
			l.req.addr = r.addr;
			l.req.wantstatic = in_static(r.addr, stat_);
		}
		l.addr = find_key(r.addr, stat_);
		l.named_release = r.cmd == verb::release && r.has_addr;
		l.change = !l.named_release;
		break;
	case verb::find:
		l.find = true;
		l.addr = find_key(r.addr, stat_);
		break;
	}
}

// Queue one line; true on quit.
bool shell::take(std::string_view text)
{
	line l;
	read_line(text, l);
	if (l.quit) {
		/* Answered as every line is, after the requests before it. */
		l.answer = "bye";
		lines_.push_back(std::move(l));
		return true;
	}
	if (l.named_release || l.stats || l.find || l.reclaim)
		flush();
	if (l.named_release)
		l.answer = named_release(l);
	if (l.reclaim)
		l.answer = reclaim();
	if (l.find)
		l.answer = find(l.addr);
	if (l.stats) {
		// The figures as of now: a tick (a renewal, a fencing after a
		// pause) comes first. A PostgreSQL store may have one in flight
		// already, started by process(), which the tick waits for.
		(void)gwcore_lease_tick(store_, nullptr);
		l.answer = stats_line();
	}
	lines_.push_back(std::move(l));
	if (lines_.size() >= 512)
		flush();
	return false;
}

void shell::line_too_long()
{
	too_long_ = false;
	lines_.push_back(line{});
	lines_.back().answer = "error line too long";
}

void shell::tick_if_due()
{
	if (gwcore_lease_timeout_ms(store_) == 0)
		(void)gwcore_lease_tick(store_, nullptr);
}

// Submit the queued changes, wait until the store settled them, then write
// every queued line's answer.
void shell::flush()
{
	if (lines_.empty())
		return;
	tick_if_due();
	for (size_t i = 0; i < lines_.size(); i++) {
		line &l = lines_[i];
		if (!l.change || !l.answer.empty())
			continue;
		l.req.owner = l.owner.data();
		l.req.owner_len = l.owner.size();
		uint64_t ticket = 0;
		int rc = gwcore_lease_submit(store_, &l.req, &ticket);
		if (rc != 0)
			l.answer = refusal(rc, gwcore_lease_errmsg(store_));
		else
			waiting_[ticket] = i;
	}
	settle();
	for (const line &l : lines_) {
		std::fputs(l.answer.c_str(), stdout);
		std::fputc('\n', stdout);
	}
	lines_.clear();
	// Out as the batch ends: the answers of a long burst's first batch do
	// not wait for the batches after it.
	std::fflush(stdout);
}

// Take completions until every submitted change is answered. Each batch
// is settled within the store's request bound, so the wait ends.
void shell::settle()
{
	while (!waiting_.empty()) {
		gwcore_lease_completion c;
		while (gwcore_lease_next_completion(store_, &c) == 0) {
			auto it = waiting_.find(c.ticket);
			if (it == waiting_.end())
				continue;
			line &l = lines_[it->second];
			/* As release tells it: an expired lease or a held address is no lease
			 * to renew. */
			if (l.req.kind == GWCORE_LEASE_REQ_RENEW && c.result == GWCORE_LEASE_ENOENT)
				l.answer = "refused -1 Owner holds no address";
			else
				l.answer = c.result == 0 ? "ok " + store_addr_text(c.lease.addr)
				                         : refusal(c.result, c.text);
			waiting_.erase(it);
		}
		if (waiting_.empty())
			break;
		pollfd p{gwcore_lease_fd(store_), POLLIN, 0};
		if (p.fd >= 0)
			poll(&p, 1, gwcore_lease_timeout_ms(store_));
		(void)gwcore_lease_process(store_);
	}
}

std::string shell::find(const in46_addr &key)
{
	gwcore_lease l;
	int rc = gwcore_lease_find_addr(pool_, &key, &l);
	if (rc == GWCORE_LEASE_ENOENT)
		return "none";
	// A find the store could not carry out is a refusal, not "none": the
	// address may well be held.
	if (rc != 0)
		return refusal(rc, gwcore_lease_errmsg(store_));
	return "found " + store_addr_text(key) + " " +
	       printable(std::string(reinterpret_cast<const char *>(l.owner), l.owner_len));
}

// release OWNER ADDRESS: the owner's lease is given back only when it is the
// one named. An owner holds one lease of the pool, so the address found is
// the one released.
std::string shell::named_release(const line &l)
{
	gwcore_lease held;
	int rc = gwcore_lease_find_addr(pool_, &l.addr, &held);
	if (rc == GWCORE_LEASE_ENOENT ||
	    (rc == 0 && std::string_view(reinterpret_cast<const char *>(held.owner),
	                                 held.owner_len) != l.owner))
		return "refused -1 Owner does not hold that address";
	if (rc == 0)
		rc = gwcore_lease_release(pool_, l.owner.data(), l.owner.size(), &held);
	if (rc != 0)
		return refusal(rc, gwcore_lease_errmsg(store_));
	return "ok " + store_addr_text(held.addr);
}

// reclaim: every expired lease of the pool now, after the changes before it.
std::string shell::reclaim()
{
	uint64_t n = 0;
	int rc = gwcore_lease_reclaim(pool_, &n);
	if (rc != 0)
		return refusal(rc, gwcore_lease_errmsg(store_));
	return "ok " + std::to_string(n);
}

std::string shell::stats_line()
{
	gwcore_lease_store_stats st{};
	st.size = sizeof(st);
	(void)gwcore_lease_get_stats(store_, &st);
	char buf[512];
	std::snprintf(buf, sizeof(buf),
	              "stats node=%s generation=%lld blocks=%u members=%llu free=%llu claims=%llu "
	              "takeovers=%llu fenced=%llu fenced_now=%d reconnects=%llu batches=%llu "
	              "changes=%llu",
	              node_.c_str(), static_cast<long long>(st.generation), st.blocks,
	              static_cast<unsigned long long>(st.members),
	              static_cast<unsigned long long>(st.free),
	              static_cast<unsigned long long>(st.claims),
	              static_cast<unsigned long long>(st.takeovers),
	              static_cast<unsigned long long>(st.fenced), st.is_fenced,
	              static_cast<unsigned long long>(st.reconnects),
	              static_cast<unsigned long long>(st.batches),
	              static_cast<unsigned long long>(st.changes));
	return ends_ ? buf + gwpool::ends_figures(store_) : std::string(buf);
}

// The answers so far out on standard output; false (said on standard error)
// when they could not be written: no later request is taken, as its answer
// could not be given either.
bool shell::answers_written()
{
	if (std::fflush(stdout) == 0 && !std::ferror(stdout))
		return true;
	std::fprintf(stderr, "gwpool: cannot write the answers: %s\n", std::strerror(errno));
	return false;
}

int shell::run()
{
	std::string buf;
	char chunk[65536];
	for (;;) {
		/* The store's descriptor too: what its thread finished while no line came
		 * (a tick that process() started) is taken at once. */
		pollfd p[2] = {{0, POLLIN, 0}, {gwcore_lease_fd(store_), POLLIN, 0}};
		int ready = poll(p, p[1].fd >= 0 ? 2 : 1, gwcore_lease_timeout_ms(store_));
		if (ready == 0) {
			(void)gwcore_lease_tick(store_, nullptr);
			continue;
		}
		if (ready > 0 && p[0].revents == 0) {
			(void)gwcore_lease_process(store_);
			continue;
		}
		ssize_t n = read(0, chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		buf.append(chunk, static_cast<size_t>(n));
		size_t start = 0, nl;
		bool quit = false;
		while (!quit && (nl = buf.find('\n', start)) != std::string::npos) {
			std::string_view text = std::string_view(buf).substr(start, nl - start);
			if (too_long_ || text.size() > max_line)
				line_too_long();
			else
				quit = take(text);
			start = nl + 1;
		}
		buf.erase(0, start);
		/* The rest of an over-long line is dropped up to its newline, however the reads
		 * cut it: none of it may run as a command of its own. */
		if (buf.size() > max_line)
			too_long_ = true;
		if (too_long_)
			buf.clear();
		flush();
		if (!answers_written())
			return 1;
		if (quit)
			return 0;
	}
	if (too_long_)
		line_too_long();
	else if (!buf.empty())
		take(buf);
	flush();
	return answers_written() ? 0 : 1;
}

} // namespace

int node_shell(struct gwcore_lease_store *store, struct gwcore_lease_pool *pool,
               const std::string &node, const struct in46_prefix &stat, int family, bool ends)
{
	return shell(store, pool, node, stat, family, ends).run();
}

} // namespace gwpool
