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
// The shell is a node's (node_shell.cpp): the requests that arrive together
// go to the store together and are answered once their batch committed. The
// listings read the store as any client does, through a store opened for
// reading without a node.
#include "pg_commands.h"

#include <gwcore/lease.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "node_shell.h"
#include "command_line.h"
#include "pool_config.h"
#include "store_commands.h"
#include "store_tools.h"

namespace
{

int usage(const char *why)
{
	std::fprintf(stderr, "gwpool: %s\n", why);
	std::fprintf(stderr,
	             "usage: gwpool shell --store postgresql://... --node NAME --pool NAME --block "
	             "LEN --ttl SECONDS [--static PREFIX] [--low-water N] [--connect-timeout "
	             "SECONDS] [--lifetime SECONDS] [--hold-down SECONDS] [--password-file FILE] "
	             "[--strict] [--line-buffered] PREFIX\n"
	             "       gwpool leases|stats --store postgresql://... [--pool NAME] "
	             "[--password-file FILE]\n"
	             "       gwpool reconcile --store postgresql://... --node NAME --pool NAME "
	             "--live FILE [--dry-run] [--ttl SECONDS] [--connect-timeout SECONDS] "
	             "[--password-file FILE]\n"
	             "       gwpool check --store postgresql://... [--pool NAME] [--repair --node "
	             "NAME [--ttl SECONDS]] [--connect-timeout SECONDS] [--password-file FILE]\n");
	return gwpool::exit_usage;
}

struct Options {
	std::string store, node, pool, prefix, static_prefix, password_file;
	long block = -1;
	long ttl_ms = -1;
	long low_water = 16;
	long connect_timeout = 5;
	uint32_t lifetime_s = 0;    /* --lifetime: 0 none */
	uint32_t hold_down_s = 0;   /* --hold-down: 0 none */
	bool strict = false;        /* a prefix with host bits refused, not warned of */
	bool line_buffered = false; /* accepted as in the single-node shell: every batch's answers
	                               are written at once */
	bool shell_options = false; /* one of the shell's own options was given */
	std::string live;           /* reconcile --live FILE */
	bool dry_run = false;       /* reconcile --dry-run */
	bool repair = false;        /* check --repair */
	bool tool_options = false;  /* one of reconcile's or check's own options was given */
	bool pool_options = false;  /* one of the options describing the pool was given (the
	                               shell's only: reconcile and check take the recorded pool) */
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
	std::string block, ttl, low_water, connect_timeout, lifetime, hold_down;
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
	cl.value("--live", &o.live, "--live needs a FILE");
	cl.flag("--dry-run", &o.dry_run);
	cl.flag("--repair", &o.repair);
	cl.value("--lifetime", &lifetime, "--lifetime needs SECONDS");
	cl.value("--hold-down", &hold_down, "--hold-down needs SECONDS");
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
	if (!gwpool::lifetimes_arg(cl, lifetime, hold_down, &o.lifetime_s, &o.hold_down_s, &err))
		return false;
	o.shell_options = o.strict || !o.node.empty() || cl.given("--block") || cl.given("--ttl") ||
	                  cl.given("--low-water") || cl.given("--connect-timeout") ||
	                  !o.prefix.empty() || cl.given("--static") || o.line_buffered ||
	                  cl.given("--lifetime") || cl.given("--hold-down");
	o.tool_options = cl.given("--live") || o.dry_run || o.repair;
	o.pool_options = o.strict || cl.given("--block") || cl.given("--low-water") ||
	                 !o.prefix.empty() || cl.given("--static") || o.line_buffered ||
	                 cl.given("--lifetime") || cl.given("--hold-down");
	if (o.store.empty()) {
		err = "--store is required";
		return false;
	}
	if (cl.given("--pool") &&
	    !gwpool::name_arg("--pool", o.pool, GWCORE_LEASE_POOL_NAME_MAX, &err))
		return false;
	if (cl.given("--node") && !gwpool::name_arg("--node", o.node, GWCORE_LEASE_NODE_MAX, &err))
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

/*
 * A prefix with host bits set (10.0.0.5/24) is seldom what was meant: warned
 * of, or under --strict refused (false, after the usage), as without a store.
 * p is text as parse_range() read it.
 */
bool host_bits_ok(const char *what, const std::string &text, const in46_prefix &p, bool strict)
{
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

// ADDRESS/LEN as a pool's range; false with why (the usage's words).
bool parse_range(const char *what, const std::string &text, in46_prefix &out, std::string &why)
{
	out = in46_prefix{};
	size_t slash = text.find('/');
	uint64_t len = 0;
	if (slash == std::string::npos || !parse_addr(text.substr(0, slash), out.addr)) {
		why = std::string(what) + " takes ADDRESS/LEN";
		return false;
	}
	/* A length past the address's width is refused, not cut to 8 bits. */
	if (!gwpool::whole_number(what, text.substr(slash + 1), 0, 8u * out.addr.len,
	                          "ADDRESS/LEN with a prefix length", &len, &why))
		return false;
	out.prefixlen = static_cast<uint8_t>(len);
	return true;
}

// The node's store: opened as a node of the pool, the pool attached (its
// first block claimed). Returns 0 with both set, else the exit status.
int open_node(const Options &o, const in46_prefix &dyn, const in46_prefix *stat,
              gwcore_lease_store **store, gwcore_lease_pool **pool)
{
	std::string uri =
	        o.password_file.empty() ? o.store : with_passfile(o.store, o.password_file);
	gwcore_lease_options opts;
	gwcore_lease_options_init(&opts);
	opts.create = 1; /* a node's first start makes the tables of an empty database */
	opts.node = o.node.c_str();
	opts.ttl_ms = static_cast<uint32_t>(o.ttl_ms);
	opts.low_water = static_cast<uint32_t>(o.low_water);
	opts.connect_timeout_s = static_cast<uint32_t>(o.connect_timeout);
	if (gwcore_lease_open(store, uri.c_str(), &opts) != 0) {
		std::fprintf(stderr, "gwpool: store refused: %s\n",
		             one_line(gwcore_lease_errmsg(nullptr)).c_str());
		return gwpool::exit_store;
	}
	gwcore_lease_pool_config cfg{};
	cfg.size = sizeof(cfg);
	cfg.name = o.pool.c_str();
	cfg.dyn = &dyn;
	cfg.stat = stat;
	cfg.block_len = static_cast<unsigned>(o.block);
	cfg.lifetime_s = o.lifetime_s;
	cfg.hold_down_s = o.hold_down_s;
	if (gwcore_lease_attach(*store, &cfg, pool) != 0) {
		std::fprintf(stderr, "gwpool: store refused: %s\n",
		             one_line(gwcore_lease_errmsg(*store)).c_str());
		(void)gwcore_lease_close(*store);
		return gwpool::exit_store;
	}
	return 0;
}

int shell(const Options &o)
{
	if (o.node.empty() || o.pool.empty() || o.block < 0 || o.ttl_ms < 0 || o.prefix.empty())
		return usage("shell needs --node, --pool, --block, --ttl and a PREFIX");
	in46_prefix dyn{}, stat{};
	std::string why;
	if (!parse_range("PREFIX", o.prefix, dyn, why) ||
	    (!o.static_prefix.empty() && !parse_range("--static", o.static_prefix, stat, why)))
		return usage(why.c_str());
	if (!host_bits_ok("prefix", o.prefix, dyn, o.strict) ||
	    (!o.static_prefix.empty() &&
	     !host_bits_ok("static prefix", o.static_prefix, stat, o.strict)))
		return gwpool::exit_usage;
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
	int rc = open_node(o, dyn, o.static_prefix.empty() ? nullptr : &stat, &store, &pool);
	if (rc != 0)
		return rc;
	rc = gwpool::node_shell(store, pool, o.node, stat, dyn.addr.len == 4 ? 4 : 6,
	                        o.lifetime_s || o.hold_down_s);
	(void)gwcore_lease_close(store);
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

// An instant as the listings write it, in UTC to the microsecond.
std::string time_text(int64_t us)
{
	time_t secs = static_cast<time_t>(us / 1000000);
	struct tm tm;
	char b[64];
	gmtime_r(&secs, &tm);
	size_t n = strftime(b, sizeof(b), "%Y-%m-%dT%H:%M:%S", &tm);
	std::snprintf(b + n, sizeof(b) - n, ".%06dZ", static_cast<int>(us % 1000000));
	return b;
}

// "lease POOL ADDRESS OWNER static|dynamic NODE|-", then " expires END" for a
// lease that ends, or " held until END" for an address held down for OWNER.
int print_lease(const gwcore_lease *l, void *)
{
	std::string end;
	if (l->held)
		end = " held until " + time_text(l->expires_us);
	else if (l->expires_us > 0)
		end = " expires " + time_text(l->expires_us);
	std::printf("lease %s %s %s %s %s%s\n", l->pool, gwpool::store_addr_text(l->addr).c_str(),
	            listing_owner(l->owner, l->owner_len).c_str(),
	            l->is_static ? "static" : "dynamic", *l->node ? l->node : "-", end.c_str());
	return 0;
}

// "block POOL INDEX owner NODE|- leases N state live|expired|free"
int print_block(const gwcore_lease_block *b, void *)
{
	static const char *const states[] = {"live", "expired", "free"};
	std::printf("block %s %u owner %s leases %llu state %s\n", b->pool, b->index,
	            *b->node ? b->node : "-", static_cast<unsigned long long>(b->leases),
	            states[b->state]);
	return 0;
}

// The summary line of a pool, after its leases or blocks; its prefix is the
// first word of its configuration.
int print_pool(const gwcore_lease_pool_stats *p, void *only)
{
	if (only && std::strcmp(p->pool, static_cast<const char *>(only)) != 0)
		return 0;
	std::string prefix(p->config, strcspn(p->config, " "));
	std::printf("pool %s prefix=%s block=/%u blocks=%u blocks_owned=%u leases=%llu "
	            "nodes_live=%u%s\n",
	            p->pool, prefix.c_str(), p->block_len, p->blocks, p->blocks_owned,
	            static_cast<unsigned long long>(p->dynamic_leases + p->static_leases),
	            p->nodes_live, gwpool::ends_text(*p, true).c_str());
	return 0;
}

// gwpool leases and stats: the leases (or the blocks with their owners and
// lease counts), then each pool's summary, from a store opened for reading
// (no node). Returns the exit status.
int print_listing(const std::string &uri, const char *pool, bool leases)
{
	gwcore_lease_options opts;
	gwcore_lease_options_init(&opts);
	opts.read_only = 1;
	gwcore_lease_store *store = nullptr;
	if (gwcore_lease_open(&store, uri.c_str(), &opts) != 0) {
		std::fprintf(stderr, "gwpool: store refused: %s\n",
		             one_line(gwcore_lease_errmsg(nullptr)).c_str());
		return gwpool::exit_store;
	}
	int rc = leases ? gwcore_lease_foreach(store, pool, print_lease, nullptr)
	                : gwcore_lease_foreach_block(store, pool, print_block, nullptr);
	if (rc == 0)
		rc = gwcore_lease_foreach_pool(store, print_pool, const_cast<char *>(pool));
	if (rc != 0)
		std::fprintf(stderr, "gwpool: store refused: %s\n",
		             one_line(gwcore_lease_errmsg(store)).c_str());
	(void)gwcore_lease_close(store);
	return rc != 0 ? gwpool::exit_store : gwpool::flush_output();
}

// A store opened for reconcile or check: as a node (a change needs one; the
// tables are never made here) or for reading. Returns 0 with *store set,
// else the exit status with the refusal on standard error.
int open_tool_store(const Options &o, const std::string &uri, bool as_node,
                    gwcore_lease_store **store)
{
	gwcore_lease_options opts;
	gwcore_lease_options_init(&opts);
	opts.read_only = as_node ? 0 : 1;
	if (as_node) {
		opts.node = o.node.c_str();
		opts.ttl_ms = o.ttl_ms < 0 ? 0 : static_cast<uint32_t>(o.ttl_ms);
	}
	opts.connect_timeout_s = static_cast<uint32_t>(o.connect_timeout);
	if (gwcore_lease_open(store, uri.c_str(), &opts) != 0) {
		std::fprintf(stderr, "gwpool: store refused: %s\n",
		             one_line(gwcore_lease_errmsg(nullptr)).c_str());
		return gwpool::exit_store;
	}
	return 0;
}

/* Say why the store refused a tool (rc not 0), after the lines written so far; close the
 * store; the output's status. */
int close_tool_store(gwcore_lease_store *store, int rc)
{
	if (rc != 0) {
		std::fflush(stdout);
		std::fprintf(stderr, "gwpool: store refused: %s\n",
		             one_line(gwcore_lease_errmsg(store)).c_str());
	}
	(void)gwcore_lease_close(store);
	return gwpool::flush_output();
}

int reconcile(const Options &o, const std::string &uri)
{
	if (o.pool_options || o.repair)
		return usage("reconcile takes --store, --node, --pool, --live, --dry-run, --ttl, "
		             "--connect-timeout and --password-file");
	if (o.node.empty() || o.pool.empty() || o.live.empty())
		return usage("reconcile needs --node, --pool and --live");
	gwpool::live_set live;
	std::string why;
	if (!gwpool::read_live_file(o.live, &live, &why)) {
		std::fprintf(stderr, "gwpool: %s; nothing released\n", why.c_str());
		return gwpool::exit_usage;
	}
	gwcore_lease_store *store = nullptr;
	/* A dry run reads only, as a listing does: no node registered, no block claimed. */
	int status = open_tool_store(o, uri, !o.dry_run, &store);
	if (status != 0)
		return status;
	int rc = gwpool::run_reconcile(store, o.pool, live, o.dry_run, gwpool::store_addr_text);
	int out = close_tool_store(store, rc);
	return rc != 0 ? gwpool::exit_store : out;
}

int check(const Options &o, const std::string &uri)
{
	if (o.pool_options || !o.live.empty() || o.dry_run)
		return usage("check takes --store, --pool, --repair, --node, --ttl, "
		             "--connect-timeout and --password-file");
	if (o.repair != !o.node.empty())
		return usage(o.repair ? "check --repair needs --node (a repair changes the store)"
		                      : "check takes --node only with --repair");
	gwcore_lease_store *store = nullptr;
	int status = open_tool_store(o, uri, o.repair, &store);
	if (status != 0)
		return status;
	uint64_t findings = 0;
	int rc = gwpool::run_check(store, o.pool, o.repair, gwpool::store_addr_text, &findings);
	int out = close_tool_store(store, rc);
	if (rc != 0)
		return gwpool::exit_store;
	return out != gwpool::exit_done ? out : findings ? gwpool::exit_finding : gwpool::exit_done;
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
	std::string uri =
	        o.password_file.empty() ? o.store : with_passfile(o.store, o.password_file);
	if (cmd == "reconcile")
		return reconcile(o, uri);
	if (cmd == "check")
		return check(o, uri);
	if (o.tool_options)
		return usage("--live, --dry-run and --repair are reconcile's and check's");
	if (cmd == "shell")
		return shell(o);
	if (o.shell_options)
		return usage(
		        (cmd + " takes only --store and --pool (and --password-file)").c_str());
	return print_listing(uri, o.pool.empty() ? nullptr : o.pool.c_str(), cmd == "leases");
}

} // namespace gwpool
