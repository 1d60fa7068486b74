// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool's multi-node mode: one gateway node on the PostgreSQL lease store,
// driven through standard input and output, and the store's listings.
//
//   gwpool shell --store URI --node NAME --pool NAME --block LEN --ttl SECONDS
//                [--static PREFIX] [--low-water N] [--connect-timeout SECONDS]
//                [--line-buffered] PREFIX
//   gwpool leases --store URI [--pool NAME]
//   gwpool stats  --store URI [--pool NAME]
//
// The shell's commands and answers are those of the single-node shell:
//   alloc OWNER [ADDRESS] -> ok ADDRESS | refused CAUSE TEXT
//   release OWNER         -> ok ADDRESS | refused CAUSE TEXT
//   find ADDRESS          -> found ADDRESS OWNER | none
//   stats                 -> stats name=value ...
//   flush                 -> ok 0 (every answer is already durable)
//   quit
// A malformed line gets "error TEXT". The requests that arrive together are
// one batch, one transaction; their answers are written once it committed,
// so an answer "ok" is a lease the database holds. That is why this mode has
// its own loop rather than the single-node shell's backend interface, which
// answers each request before reading the next (see docs/lease-postgresql.md).
#include "pg_commands.h"

#include <gwcore/lease_pg.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

int usage(const char *why)
{
	std::fprintf(stderr, "gwpool: %s\n", why);
	std::fprintf(stderr,
	             "usage: gwpool shell --store postgresql://... --node NAME --pool NAME --block "
	             "LEN --ttl SECONDS [--static PREFIX] [--low-water N] [--connect-timeout "
	             "SECONDS] [--line-buffered] PREFIX\n"
	             "       gwpool leases|stats --store postgresql://... [--pool NAME]\n");
	return 2;
}

struct Options {
	std::string store, node, pool, prefix, static_prefix;
	long block = -1;
	double ttl = -1;
	long low_water = 16;
	long connect_timeout = 5;
	bool line_buffered = false; /* accepted as in the single-node shell: every batch's answers
	                               are written at once */
};

bool number(const char *s, long &out)
{
	char *end = nullptr;
	errno = 0;
	long v = std::strtol(s, &end, 10);
	if (errno || end == s || *end || v < 0)
		return false;
	out = v;
	return true;
}

// Parse the options after the subcommand; false with why in err.
bool parse(const std::vector<std::string> &args, Options &o, std::string &err)
{
	int argc = static_cast<int>(args.size());
	for (int i = 0; i < argc; i++) {
		const std::string &a = args[static_cast<size_t>(i)];
		auto next = [&]() -> const char * {
			return i + 1 < argc ? args[static_cast<size_t>(++i)].c_str() : nullptr;
		};
		const char *v = nullptr;
		if (a == "--store" || a == "--node" || a == "--pool" || a == "--static" ||
		    a == "--block" || a == "--ttl" || a == "--low-water" ||
		    a == "--connect-timeout") {
			v = next();
			if (!v) {
				err = a + " needs a value";
				return false;
			}
		}
		if (a == "--store") {
			o.store = v;
		} else if (a == "--node") {
			o.node = v;
		} else if (a == "--pool") {
			o.pool = v;
		} else if (a == "--static") {
			o.static_prefix = v;
		} else if (a == "--block") {
			if (!number(v, o.block)) {
				err = "--block takes a prefix length";
				return false;
			}
		} else if (a == "--ttl") {
			char *end = nullptr;
			o.ttl = std::strtod(v, &end);
			if (end == v || *end || o.ttl <= 0) {
				err = "--ttl takes a number of seconds";
				return false;
			}
		} else if (a == "--low-water") {
			if (!number(v, o.low_water)) {
				err = "--low-water takes a number of members";
				return false;
			}
		} else if (a == "--connect-timeout") {
			if (!number(v, o.connect_timeout) || o.connect_timeout == 0) {
				err = "--connect-timeout takes a number of seconds";
				return false;
			}
		} else if (a == "--line-buffered") {
			o.line_buffered = true;
		} else if (!a.empty() && a[0] == '-') {
			err = "unknown option " + a;
			return false;
		} else if (o.prefix.empty()) {
			o.prefix = a;
		} else {
			err = "more than one prefix";
			return false;
		}
	}
	if (o.store.empty()) {
		err = "--store is required";
		return false;
	}
	return true;
}

bool parse_addr(const std::string &t, in46_addr &a)
{
	a = in46_addr{};
	if (inet_pton(AF_INET, t.c_str(), &a.v4) == 1) {
		a.len = 4;
		return true;
	}
	std::string s = t;
	if (s.size() > 3 && s.compare(s.size() - 3, 3, "/64") == 0)
		s.resize(s.size() - 3);
	if (inet_pton(AF_INET6, s.c_str(), &a.v6) == 1) {
		a.len = 16;
		return true;
	}
	return false;
}

std::string addr_text(const in46_addr &a)
{
	char buf[INET6_ADDRSTRLEN];
	const char *t = gwcore_pgstore_addr_text(&a, buf, sizeof(buf));
	return t ? t : "-";
}

std::vector<std::string> words(std::string_view line)
{
	std::vector<std::string> w;
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
			i++;
		size_t j = i;
		while (j < line.size() && line[j] != ' ' && line[j] != '\t')
			j++;
		if (j > i)
			w.emplace_back(line.substr(i, j - i));
		i = j;
	}
	return w;
}

// One line of the shell's input: a store request, or a line answered at once.
struct Line {
	bool is_op = false;
	gwcore_pgstore_op op{};
	std::string owner;  // storage for op.owner
	std::string answer; // for lines that are not requests
	bool quit = false;
	bool stats = false;
};

bool in_static(const in46_addr &a, const in46_prefix &stat)
{
	return stat.addr.len && a.len == stat.addr.len &&
	       in46a_within_prefix(&a, &stat.addr, stat.prefixlen);
}

Line read_line(std::string_view text, const in46_prefix &stat)
{
	Line l;
	std::vector<std::string> w = words(text);
	if (w.empty()) {
		l.answer = "error empty line";
		return l;
	}
	const std::string &cmd = w[0];
	if (cmd == "quit" && w.size() == 1) {
		l.quit = true;
	} else if (cmd == "stats" && w.size() == 1) {
		l.stats = true;
	} else if (cmd == "flush" && w.size() == 1) {
		l.answer = "ok 0";
	} else if ((cmd == "alloc" && (w.size() == 2 || w.size() == 3)) ||
	           (cmd == "release" && w.size() == 2)) {
		if (w[1].size() > GWCORE_PGSTORE_OWNER_MAX) {
			l.answer = "error owner longer than " +
			           std::to_string(GWCORE_PGSTORE_OWNER_MAX) + " bytes";
			return l;
		}
		for (char c : w[1])
			if (c <= ' ' || c > '~') {
				l.answer = "error owner of characters other than printable ASCII";
				return l;
			}
		l.is_op = true;
		l.owner = w[1];
		l.op.kind = cmd == "alloc" ? GWCORE_PGSTORE_ALLOC : GWCORE_PGSTORE_RELEASE;
		if (w.size() == 3) {
			if (!parse_addr(w[2], l.op.addr)) {
				l = Line{};
				l.answer = "error bad address " + w[2];
				return l;
			}
			l.op.wantstatic = in_static(l.op.addr, stat);
		}
	} else if (cmd == "find" && w.size() == 2) {
		l.is_op = true;
		l.op.kind = GWCORE_PGSTORE_FIND;
		if (!parse_addr(w[1], l.op.addr)) {
			l = Line{};
			l.answer = "error bad address " + w[1];
			return l;
		}
		if (l.op.addr.len == 16 && !in_static(l.op.addr, stat))
			l.op.addr.len = 8;
	} else {
		l.answer = "error unknown command or wrong arguments: " + cmd;
	}
	return l;
}

std::string stats_line(gwcore_pgstore *s, const std::string &node)
{
	struct gwcore_pgstore_stats st {
	};
	st.size = sizeof(st);
	gwcore_pgstore_get_stats(s, &st);
	char buf[512];
	std::snprintf(buf, sizeof(buf),
	              "stats node=%s generation=%lld blocks=%u members=%llu free=%llu claims=%llu "
	              "takeovers=%llu fenced=%llu fenced_now=%d reconnects=%llu batches=%llu "
	              "changes=%llu",
	              node.c_str(), static_cast<long long>(st.generation), st.blocks,
	              static_cast<unsigned long long>(st.members),
	              static_cast<unsigned long long>(st.free),
	              static_cast<unsigned long long>(st.claims),
	              static_cast<unsigned long long>(st.takeovers),
	              static_cast<unsigned long long>(st.fenced), st.is_fenced,
	              static_cast<unsigned long long>(st.reconnects),
	              static_cast<unsigned long long>(st.batches),
	              static_cast<unsigned long long>(st.changes));
	return buf;
}

// A text of the store as one line of printable bytes: whatever the server
// or the library put in it, a client reading one line per request stays in
// step.
std::string printable(const char *text)
{
	std::string out;
	for (const char *c = text; *c; c++) {
		unsigned char b = static_cast<unsigned char>(*c);
		if (b < ' ' || b == 0x7f) {
			if (!out.empty() && out.back() != ' ')
				out += ' ';
		} else {
			out += *c;
		}
	}
	while (!out.empty() && out.back() == ' ')
		out.pop_back();
	return out;
}

std::string result_line(const gwcore_pgstore_op &op, const gwcore_pgstore_result &r)
{
	// A find the store could not carry out is a refusal, not "none": the
	// address may well be held.
	if (op.kind == GWCORE_PGSTORE_FIND && r.rc == 0)
		return "found " + addr_text(op.addr) + " " + printable(r.owner);
	if (op.kind == GWCORE_PGSTORE_FIND && r.rc == 1)
		return "none";
	if (r.rc == 0)
		return "ok " + addr_text(r.addr);
	return "refused " + std::to_string(r.rc) + " " + printable(r.text);
}

// The shell: batches of the requests that arrived together.
class Shell
{
      public:
	Shell(gwcore_pgstore *s, std::string node, in46_prefix stat)
	    : store_(s), node_(std::move(node)), stat_(stat)
	{
	}

	int run()
	{
		std::string buf;
		char chunk[65536];
		for (;;) {
			pollfd p{0, POLLIN, 0};
			int rc = poll(&p, 1, static_cast<int>(gwcore_pgstore_tick_due_ms(store_)));
			if (rc == 0) {
				gwcore_pgstore_tick(store_);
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
				quit = take(std::string_view(buf).substr(start, nl - start));
				start = nl + 1;
			}
			buf.erase(0, start);
			if (buf.size() > 65536) {
				buf.clear();
				lines_.push_back(Line{});
				lines_.back().answer = "error line too long";
			}
			flush();
			std::fflush(stdout);
			if (quit)
				return 0;
		}
		if (!buf.empty())
			take(buf);
		flush();
		std::fflush(stdout);
		return 0;
	}

      private:
	// Queue one line; true on quit.
	bool take(std::string_view text)
	{
		if (!text.empty() && text.back() == '\r')
			text.remove_suffix(1);
		Line l = read_line(text, stat_);
		if (l.quit)
			return true;
		if (l.stats) {
			// The figures as of now: a tick that is due (a renewal, a
			// fencing after a pause) comes first.
			if (gwcore_pgstore_tick_due_ms(store_) == 0)
				gwcore_pgstore_tick(store_);
			flush();
			l.answer = stats_line(store_, node_);
		}
		lines_.push_back(std::move(l));
		if (lines_.size() >= 512)
			flush();
		return false;
	}

	// Run the queued requests as one batch, then answer every queued line.
	void flush()
	{
		if (lines_.empty())
			return;
		if (gwcore_pgstore_tick_due_ms(store_) == 0)
			gwcore_pgstore_tick(store_);
		std::vector<gwcore_pgstore_op> ops;
		std::vector<size_t> at;
		for (size_t i = 0; i < lines_.size(); i++) {
			if (!lines_[i].is_op)
				continue;
			lines_[i].op.owner = lines_[i].owner.c_str();
			ops.push_back(lines_[i].op);
			at.push_back(i);
		}
		std::vector<gwcore_pgstore_result> res(ops.size());
		if (!ops.empty() &&
		    gwcore_pgstore_submit(store_, ops.data(), res.data(), ops.size()) < 0) {
			// Refused as a whole (nothing done): each request says so.
			for (auto &r : res) {
				r = gwcore_pgstore_result{};
				r.rc = -1;
				std::snprintf(r.text, sizeof(r.text),
				              "request refused by the store");
			}
		}
		for (size_t k = 0; k < ops.size(); k++)
			lines_[at[k]].answer = result_line(ops[k], res[k]);
		for (const Line &l : lines_) {
			std::fputs(l.answer.c_str(), stdout);
			std::fputc('\n', stdout);
		}
		lines_.clear();
		// Out as the batch ends: the answers of a long burst's first
		// batch do not wait for the batches after it.
		std::fflush(stdout);
	}

	gwcore_pgstore *store_;
	std::string node_;
	in46_prefix stat_;
	std::vector<Line> lines_;
};

int shell(const Options &o)
{
	if (o.node.empty() || o.pool.empty() || o.block < 0 || o.ttl <= 0 || o.prefix.empty())
		return usage("shell needs --node, --pool, --block, --ttl and a PREFIX");
	in46_prefix stat{};
	if (!o.static_prefix.empty()) {
		std::string a = o.static_prefix;
		size_t slash = a.find('/');
		long len = -1;
		if (slash == std::string::npos || !number(a.c_str() + slash + 1, len) ||
		    !parse_addr(a.substr(0, slash), stat.addr))
			return usage("--static takes ADDRESS/LEN");
		stat.prefixlen = static_cast<uint8_t>(len);
	}
	gwcore_pgstore_config cfg{};
	cfg.size = sizeof(cfg);
	cfg.uri = o.store.c_str();
	cfg.node = o.node.c_str();
	cfg.pool = o.pool.c_str();
	cfg.prefix = o.prefix.c_str();
	cfg.static_prefix = o.static_prefix.empty() ? nullptr : o.static_prefix.c_str();
	cfg.block_len = static_cast<unsigned>(o.block);
	cfg.ttl_ms = static_cast<unsigned>(o.ttl * 1000);
	cfg.low_water = static_cast<unsigned>(o.low_water);
	cfg.connect_timeout_s = static_cast<unsigned>(o.connect_timeout);
	gwcore_pgstore *s = nullptr;
	char err[512];
	if (gwcore_pgstore_open(&s, &cfg, err, sizeof(err)) != 0) {
		std::fprintf(stderr, "gwpool: store refused: %s\n", err);
		return 1;
	}
	int rc = Shell(s, o.node, stat).run();
	gwcore_pgstore_close(s);
	return rc;
}

} // namespace

namespace gwpool
{

bool is_pg_uri(const std::string &uri)
{
	return uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0;
}

int pg_main(const std::string &cmd, const std::vector<std::string> &args)
{
	Options o;
	std::string err;
	if (!parse(args, o, err))
		return usage(err.c_str());
	if (cmd == "shell")
		return shell(o);
	// stats: the blocks with their owners and lease counts, then each pool's summary.
	const char *what = cmd == "leases" ? "leases" : "blocks";
	if (o.node.size() || o.block >= 0 || o.ttl > 0 || o.prefix.size() || o.static_prefix.size())
		return usage((cmd + " takes only --store and --pool").c_str());
	char why[512];
	if (gwcore_pgstore_report(o.store.c_str(), o.pool.empty() ? nullptr : o.pool.c_str(), what,
	                          stdout, why, sizeof(why)) != 0) {
		std::fprintf(stderr, "gwpool: store refused: %s\n", why);
		return 1;
	}
	return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace gwpool
