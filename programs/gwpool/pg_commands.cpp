// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool's multi-node mode: one gateway node on the PostgreSQL lease store,
// driven through standard input and output, and the store's listings.
//
//   gwpool shell --store URI --node NAME --pool NAME --block LEN --ttl SECONDS
//                [--static PREFIX] [--low-water N] [--connect-timeout SECONDS]
//                [--password-file FILE] [--strict] [--line-buffered] PREFIX
//   gwpool leases --store URI [--pool NAME] [--password-file FILE]
//   gwpool stats  --store URI [--pool NAME] [--password-file FILE]
//
// The password is libpq's to find (PGPASSFILE, ~/.pgpass, a service file,
// passfile= in the URI, or --password-file): one in the URI stands in the
// argument list, which every user of the machine can read, and is warned of.
//
// The shell's commands and answers are those of the single-node shell:
//   alloc OWNER [ADDRESS] -> ok ADDRESS | refused CAUSE TEXT
//   release OWNER [ADDRESS] -> ok ADDRESS | refused CAUSE TEXT
//   find ADDRESS          -> found ADDRESS OWNER | none
//   stats                 -> stats name=value ...
//   flush                 -> ok 0 (every answer is already durable)
//   quit                  -> bye (and the shell ends)
// A line is parsed by the shell grammar (shell_grammar.h) as in the
// single-node shell; a malformed one gets its "error TEXT". The requests that arrive together are
// one batch, one transaction; their answers are written once it committed,
// so an answer "ok" is a lease the database holds. That is why this mode has
// its own loop rather than the single-node shell's backend interface, which
// answers each request before reading the next (see
// docs/lease-store.md#why-not-behind-gwpools-backend-interface-or-libleasebackendh).
#include "pg_commands.h"

#include <gwcore/lease_pg.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shell.h"
#include "shell_grammar.h"
#include "command_line.h"
#include "pool_config.h"

namespace
{

int usage(const char *why)
{
	std::fprintf(stderr, "gwpool: %s\n", why);
	std::fprintf(stderr,
	             "usage: gwpool shell --store postgresql://... --node NAME --pool NAME --block "
	             "LEN --ttl SECONDS [--static PREFIX] [--low-water N] [--connect-timeout "
	             "SECONDS] [--password-file FILE] [--strict] [--line-buffered] PREFIX\n"
	             "       gwpool leases|stats --store postgresql://... [--pool NAME] "
	             "[--password-file FILE]\n");
	return gwpool::exit_usage;
}

struct Options {
	std::string store, node, pool, prefix, static_prefix, password_file;
	long block = -1;
	long ttl_ms = -1;
	long low_water = 16;
	long connect_timeout = 5;
	bool strict = false;        /* a prefix with host bits refused, not warned of */
	bool line_buffered = false; /* accepted as in the single-node shell: every batch's answers
	                               are written at once */
	bool shell_options = false; /* one of the shell's own options was given */
};

/* Whether the connection string holds a password: user:secret@ or password=. */
bool has_password(const std::string &uri)
{
	size_t from = uri.find("://");
	if (from != std::string::npos) {
		from += 3;
		size_t end = uri.find_first_of("/?", from);
		std::string authority =
		        uri.substr(from, end == std::string::npos ? end : end - from);
		size_t at = authority.rfind('@');
		if (at != std::string::npos &&
		    authority.substr(0, at).find(':') != std::string::npos)
			return true;
	}
	size_t q = uri.find('?');
	for (size_t at = q; at != std::string::npos; at = uri.find('&', at + 1))
		if (uri.compare(at + 1, 9, "password=") == 0)
			return true;
	return false;
}

/* The URI with passfile=FILE added, the file name percent-encoded. */
std::string with_passfile(const std::string &uri, const std::string &file)
{
	std::string enc;
	for (unsigned char c : file) {
		if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
			enc += static_cast<char>(c);
		} else {
			char b[4];
			std::snprintf(b, sizeof(b), "%%%02X", c);
			enc += b;
		}
	}
	return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "passfile=" + enc;
}

/*
 * The store's reason on one line: libpq's messages run over several (the
 * server's refusal, then where the password came from).
 */
std::string one_line(const char *why)
{
	std::string t = why;
	while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
		t.pop_back();
	for (size_t at; (at = t.find('\n')) != std::string::npos;) {
		size_t end = t.find_first_not_of(" \t\n", at);
		t.replace(at, end == std::string::npos ? t.size() - at : end - at, "; ");
	}
	return t;
}

// Parse the options after the subcommand; false with why in err.
bool parse(const std::vector<std::string> &args, Options &o, std::string &err)
{
	gwpool::command_line cl("more than one prefix");
	std::string block, ttl, low_water, connect_timeout;
	cl.positional("PREFIX", &o.prefix);
	cl.value("--store", &o.store, "--store needs a URI");
	cl.value("--node", &o.node, "--node needs a NAME");
	cl.value("--pool", &o.pool, "--pool needs a NAME");
	cl.value("--static", &o.static_prefix, "--static needs a PREFIX");
	cl.value("--block", &block, "--block needs a LEN");
	cl.value("--ttl", &ttl, "--ttl needs SECONDS");
	cl.value("--low-water", &low_water, "--low-water needs a number");
	cl.value("--connect-timeout", &connect_timeout, "--connect-timeout needs SECONDS");
	cl.value("--password-file", &o.password_file, "--password-file needs a FILE");
	cl.flag("--line-buffered", &o.line_buffered);
	cl.flag("--strict", &o.strict);
	if (!cl.parse(args, &err))
		return false;
	uint64_t v = 0;
	/* A block of /0 cuts nothing; no member is longer than /32 (IPv4) or /64 (IPv6). */
	if (cl.given("--block")) {
		if (!gwpool::whole_number("--block", block, 1, 64, "a prefix length", &v, &err))
			return false;
		o.block = static_cast<long>(v);
	}
	/* The ownership limit in milliseconds as the store takes it (32 bits). */
	if (cl.given("--ttl")) {
		if (!gwpool::seconds_as_ms("--ttl", ttl, 300, UINT32_MAX, &v, &err))
			return false;
		o.ttl_ms = static_cast<long>(v);
	}
	if (cl.given("--low-water")) {
		if (!gwpool::whole_number("--low-water", low_water, 0, UINT32_MAX,
		                          "a number of members", &v, &err))
			return false;
		o.low_water = static_cast<long>(v);
	}
	/* A bound that holds: an hour at most. */
	if (cl.given("--connect-timeout")) {
		if (!gwpool::whole_number("--connect-timeout", connect_timeout, 1, 3600,
		                          "a number of seconds", &v, &err))
			return false;
		o.connect_timeout = static_cast<long>(v);
	}
	o.shell_options = o.strict || !o.node.empty() || cl.given("--block") || cl.given("--ttl") ||
	                  cl.given("--low-water") || cl.given("--connect-timeout") ||
	                  !o.prefix.empty() || cl.given("--static") || o.line_buffered;
	if (o.store.empty()) {
		err = "--store is required";
		return false;
	}
	if (cl.given("--pool") &&
	    !gwpool::name_arg("--pool", o.pool, GWCORE_PGSTORE_NAME_MAX, &err))
		return false;
	if (cl.given("--node") &&
	    !gwpool::name_arg("--node", o.node, GWCORE_PGSTORE_NAME_MAX, &err))
		return false;
	if (!o.password_file.empty() && access(o.password_file.c_str(), R_OK) != 0) {
		err = "--password-file " + o.password_file + ": " + std::strerror(errno);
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

// One line of the shell's input: a store request, or a line answered at once.
struct Line {
	bool is_op = false;
	gwcore_pgstore_op op{};
	std::string owner;  // storage for op.owner
	std::string answer; // for lines that are not requests
	bool quit = false;
	bool stats = false;
	bool named_release = false; // release OWNER ADDRESS: checked against the store first
};

bool in_static(const in46_addr &a, const in46_prefix &stat)
{
	return stat.addr.len && a.len == stat.addr.len &&
	       in46a_within_prefix(&a, &stat.addr, stat.prefixlen);
}

/* The store keeps owners as text of printable ASCII, of its own limit; it always has a flush. */
constexpr gwpool::shell_limits pg_limits = {GWCORE_PGSTORE_OWNER_MAX, true, true};

/* The address of a find as the store looks it up: a dynamic IPv6 member by its /64. */
in46_addr find_key(in46_addr a, const in46_prefix &stat)
{
	if (a.len == 16 && !in_static(a, stat))
		a.len = 8;
	return a;
}

Line read_line(std::string_view text, const in46_prefix &stat)
{
	Line l;
	gwpool::request r = gwpool::parse_line(text, pg_limits);
	switch (r.cmd) {
	case gwpool::verb::error:
		l.answer = std::move(r.error);
		break;
	case gwpool::verb::quit:
		l.quit = true;
		break;
	case gwpool::verb::stats:
		l.stats = true;
		break;
	case gwpool::verb::flush:
		l.answer = "ok 0"; /* every answer is durable once written */
		break;
	case gwpool::verb::alloc:
	case gwpool::verb::release:
		l.owner = std::string(r.owner);
		l.op.kind = r.cmd == gwpool::verb::alloc ? GWCORE_PGSTORE_ALLOC
		                                         : GWCORE_PGSTORE_RELEASE;
		if (r.has_addr) {
			l.op.addr = r.addr;
			l.op.wantstatic = in_static(r.addr, stat);
		}
		l.named_release = r.cmd == gwpool::verb::release && r.has_addr;
		l.is_op = !l.named_release;
		break;
	case gwpool::verb::find:
		l.is_op = true;
		l.op.kind = GWCORE_PGSTORE_FIND;
		l.op.addr = find_key(r.addr, stat);
		break;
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
				std::string_view line =
				        std::string_view(buf).substr(start, nl - start);
				if (too_long_ || line.size() > gwpool::max_line)
					line_too_long();
				else
					quit = take(line);
				start = nl + 1;
			}
			buf.erase(0, start);
			/* The rest of an over-long line is dropped up to its newline, however the
			 * reads cut it: none of it may run as a command of its own. */
			if (buf.size() > gwpool::max_line)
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

      private:
	// The answers so far out on standard output; false (said on standard
	// error) when they could not be written: no later request is taken,
	// as its answer could not be given either.
	bool answers_written()
	{
		if (std::fflush(stdout) == 0 && !std::ferror(stdout))
			return true;
		std::fprintf(stderr, "gwpool: cannot write the answers: %s\n",
		             std::strerror(errno));
		return false;
	}

	// Answer an over-long line, which ends here, with its one error.
	void line_too_long()
	{
		too_long_ = false;
		lines_.push_back(Line{});
		lines_.back().answer = "error line too long";
	}

	// Queue one line; true on quit.
	bool take(std::string_view text)
	{
		Line l = read_line(text, stat_);
		if (l.quit) {
			/* Answered as every line is, after the requests before it. */
			l.answer = "bye";
			lines_.push_back(std::move(l));
			return true;
		}
		if (l.named_release) {
			flush();
			l.answer = named_release(l);
		}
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

	// One store request on its own, after the queued ones ran: false when the
	// store refused it as a whole.
	bool submit_one(gwcore_pgstore_op op, const std::string &owner, gwcore_pgstore_result *res)
	{
		op.owner = owner.c_str();
		*res = gwcore_pgstore_result{};
		return gwcore_pgstore_submit(store_, &op, res, 1) >= 0;
	}

	// release OWNER ADDRESS: the owner's lease is given back only when it is
	// the one named. This shell is the node's one writer and an owner holds
	// one lease in the store, so the address found is the one released.
	std::string named_release(const Line &l)
	{
		gwcore_pgstore_op find{};
		gwcore_pgstore_result res;
		find.kind = GWCORE_PGSTORE_FIND;
		find.addr = find_key(l.op.addr, stat_);
		if (!submit_one(find, l.owner, &res))
			return "refused -1 request refused by the store";
		if (res.rc == 1 || (res.rc == 0 && l.owner != res.owner))
			return "refused -1 Owner does not hold that address";
		if (res.rc != 0)
			return result_line(find, res);
		if (!submit_one(l.op, l.owner, &res))
			return "refused -1 request refused by the store";
		return result_line(l.op, res);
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
	bool too_long_ = false; /* the line being read is over the limit */
};

/*
 * A prefix with host bits set (10.0.0.5/24) is seldom what was meant: warned
 * of, or under --strict refused (false, after the usage), as without a store. A text that is no
 * ADDRESS/LEN is left to the store's own refusal.
 */
bool host_bits_ok(const char *what, const std::string &text, bool strict)
{
	in46_prefix p{};
	size_t slash = text.find('/');
	uint64_t len = 0;
	std::string why;
	if (slash == std::string::npos || !parse_addr(text.substr(0, slash), p.addr) ||
	    !gwpool::whole_number(what, text.substr(slash + 1), 0, 8u * p.addr.len, "", &len, &why))
		return true;
	p.prefixlen = static_cast<uint8_t>(len);
	in46_prefix network{};
	if (!gwpool::has_host_bits(p, &network))
		return true;
	std::string net = gwpool::prefix_text(network);
	if (strict) {
		usage(("--strict: " + std::string(what) + " " + text +
		       " has host bits set (the network is " + net + ")")
		              .c_str());
		return false;
	}
	/* The store cuts its blocks from the network: the bits are dropped, not used. */
	std::fprintf(stderr,
	             "gwpool: warning: %s %s has host bits set, which are ignored: the pool is "
	             "the network %s\n",
	             what, text.c_str(), net.c_str());
	return true;
}

int shell(const Options &o)
{
	if (o.node.empty() || o.pool.empty() || o.block < 0 || o.ttl_ms < 0 || o.prefix.empty())
		return usage("shell needs --node, --pool, --block, --ttl and a PREFIX");
	in46_prefix stat{};
	if (!o.static_prefix.empty()) {
		std::string a = o.static_prefix;
		size_t slash = a.find('/');
		uint64_t len = 0;
		std::string why;
		if (slash == std::string::npos || !parse_addr(a.substr(0, slash), stat.addr))
			return usage("--static takes ADDRESS/LEN");
		/* A length past the address's width is refused, not cut to 8 bits. */
		if (!gwpool::whole_number("--static", a.substr(slash + 1), 0, 8u * stat.addr.len,
		                          "ADDRESS/LEN with a prefix length", &len, &why))
			return usage(why.c_str());
		stat.prefixlen = static_cast<uint8_t>(len);
	}
	if (!host_bits_ok("prefix", o.prefix, o.strict) ||
	    (!o.static_prefix.empty() && !host_bits_ok("static prefix", o.static_prefix, o.strict)))
		return gwpool::exit_usage;
	std::string uri =
	        o.password_file.empty() ? o.store : with_passfile(o.store, o.password_file);
	gwcore_pgstore_config cfg{};
	cfg.size = sizeof(cfg);
	cfg.uri = uri.c_str();
	cfg.node = o.node.c_str();
	cfg.pool = o.pool.c_str();
	cfg.prefix = o.prefix.c_str();
	cfg.static_prefix = o.static_prefix.empty() ? nullptr : o.static_prefix.c_str();
	cfg.block_len = static_cast<unsigned>(o.block);
	cfg.ttl_ms = static_cast<unsigned>(o.ttl_ms);
	cfg.low_water = static_cast<unsigned>(o.low_water);
	cfg.connect_timeout_s = static_cast<unsigned>(o.connect_timeout);
	gwcore_pgstore *s = nullptr;
	char err[512];
	if (gwcore_pgstore_open(&s, &cfg, err, sizeof(err)) != 0) {
		std::fprintf(stderr, "gwpool: store refused: %s\n", one_line(err).c_str());
		return gwpool::exit_store;
	}
	int rc = Shell(s, o.node, stat).run();
	gwcore_pgstore_close(s);
	return rc == 0 ? gwpool::exit_done : gwpool::exit_io;
}

// An owner key as one word of a listing, which reads back to the exact
// bytes (as gwpool lists a SQLite store): the key itself when it is all
// printable ASCII other than space and backslash and does not start with
// "0x", else "0x" and every byte of it in two lower-case hex digits. An
// owner may hold spaces and newlines, which would make the line ambiguous.
std::string listing_owner(const unsigned char *owner, size_t len)
{
	bool plain = !(len >= 2 && owner[0] == '0' && owner[1] == 'x');
	for (size_t i = 0; i < len && plain; i++)
		plain = owner[i] >= 0x21 && owner[i] <= 0x7e && owner[i] != '\\';
	if (plain)
		return std::string(reinterpret_cast<const char *>(owner), len);
	static const char hex[] = "0123456789abcdef";
	std::string t = "0x";
	for (size_t i = 0; i < len; i++)
		t += hex[owner[i] >> 4], t += hex[owner[i] & 15];
	return t;
}

// "lease POOL ADDRESS OWNER static|dynamic NODE|-"
int print_lease(const gwcore_pgstore_lease_row *l, void *)
{
	char addr[INET6_ADDRSTRLEN];
	const char *a = gwcore_pgstore_addr_text(&l->addr, addr, sizeof(addr));
	std::printf("lease %s %s %s %s %s\n", l->pool, a ? a : "-",
	            listing_owner(l->owner, l->owner_len).c_str(),
	            l->is_static ? "static" : "dynamic", *l->node ? l->node : "-");
	return 0;
}

// "block POOL INDEX owner NODE|- leases N state live|expired|free"
int print_block(const gwcore_pgstore_block_row *b, void *)
{
	static const char *const states[] = {"live", "expired", "free"};
	std::printf("block %s %u owner %s leases %llu state %s\n", b->pool, b->idx,
	            *b->node ? b->node : "-", static_cast<unsigned long long>(b->leases),
	            states[b->state]);
	return 0;
}

// The summary line of a pool, after its leases or blocks.
int print_pool(const gwcore_pgstore_pool_row *p, void *)
{
	std::printf("pool %s prefix=%s block=/%u blocks=%u blocks_owned=%u leases=%llu "
	            "nodes_live=%u\n",
	            p->pool, p->prefix, p->block_len, p->blocks, p->blocks_owned,
	            static_cast<unsigned long long>(p->dynamic_leases + p->static_leases),
	            p->nodes_live);
	return 0;
}

// gwpool leases and stats: the leases (or the blocks with their owners and
// lease counts), then each pool's summary.
bool print_listing(const std::string &uri, const char *pool, bool leases, char *why, size_t len)
{
	int rc = leases ? gwcore_pgstore_each_lease(uri.c_str(), pool, 0, print_lease, nullptr, why,
	                                            len)
	                : gwcore_pgstore_each_block(uri.c_str(), pool, 0, print_block, nullptr, why,
	                                            len);
	return rc == 0 &&
	       gwcore_pgstore_each_pool(uri.c_str(), pool, 0, print_pool, nullptr, why, len) == 0;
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
	if (has_password(o.store))
		std::fprintf(
		        stderr,
		        "gwpool: warning: the password in --store stands in the argument list, "
		        "which every user of this machine can read; give it by PGPASSFILE, a "
		        "service file or --password-file\n");
	if (cmd == "shell")
		return shell(o);
	if (o.shell_options)
		return usage(
		        (cmd + " takes only --store and --pool (and --password-file)").c_str());
	std::string uri =
	        o.password_file.empty() ? o.store : with_passfile(o.store, o.password_file);
	char why[512];
	if (!print_listing(uri, o.pool.empty() ? nullptr : o.pool.c_str(), cmd == "leases", why,
	                   sizeof(why))) {
		std::fprintf(stderr, "gwpool: store refused: %s\n", one_line(why).c_str());
		return gwpool::exit_store;
	}
	return gwpool::flush_output();
}

} // namespace gwpool
