// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool: try a pool configuration before deploying it (plan), or drive a
// pool through standard input and output (shell), with or without a lease
// store behind it; list a store's leases (leases) and summarise them
// (stats); release the leases of owners no longer alive (reconcile) and
// audit a store (check). Exit status (command_line.h, the same in every
// command): 0 done, 1 the pool configuration was refused (with its reason)
// or check found something, 2 bad usage (with a usage line), 3 the store
// refused or failed, 4 input or output failed.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "command_line.h"
#include "log_sink.h"
#include "pg_commands.h"
#include "pool_backend.h"
#include "pool_config.h"
#include "shell.h"
#include "store_commands.h"

namespace
{

using gwpool::pool_config;

const char usage_text[] =
        "usage: gwpool plan PREFIX [--static PREFIX] [--skip-network] [--skip-broadcast] "
        "[--blacklist ADDR...] [--strict] [--max-memory BYTES] [--json]\n"
        "       gwpool shell PREFIX [--static PREFIX] [--skip-network] [--skip-broadcast] "
        "[--blacklist ADDR...] [--strict] [--max-memory BYTES] [--line-buffered]\n"
        "                    [--store sqlite:PATH --pool NAME [--create] [--durability "
        "sync|group] [--flush-interval MS] [--drop-unrestorable]\n"
        "                     [--lifetime SECONDS] [--hold-down SECONDS]]\n"
        "       gwpool shell PREFIX --store postgresql://... --node NAME --pool NAME --block LEN "
        "--ttl SECONDS\n"
        "                    [--static PREFIX] [--low-water N] [--connect-timeout SECONDS] "
        "[--lifetime SECONDS] [--hold-down SECONDS]\n"
        "                    [--password-file FILE] [--strict] [--line-buffered]\n"
        "       gwpool leases --store URI [--pool NAME] [--json]\n"
        "       gwpool stats --store URI (postgresql://...: [--pool NAME])\n"
        "       gwpool reconcile --store URI --pool NAME --live FILE [--dry-run] "
        "(postgresql://...: --node NAME)\n"
        "       gwpool check --store URI [--pool NAME] [--repair] (postgresql://...: --repair "
        "--node NAME)\n";

/* Bad arguments: what is wrong, the usage, exit status 2. */
int usage(const std::string &why)
{
	if (!why.empty())
		fprintf(stderr, "gwpool: %s\n", why.c_str());
	fputs(usage_text, stderr);
	return gwpool::exit_usage;
}

/* Everything after the command word, parsed. */
struct arguments {
	pool_config pool;
	bool json = false;          /* plan --json */
	bool line_buffered = false; /* shell --line-buffered */
	std::string store;          /* shell --store URI; empty without */
	std::string pool_name;      /* shell --pool NAME */
	int durability = GWCORE_LEASE_SYNC;
	uint32_t flush_interval_ms = 0;
	bool drop_unrestorable = false;
	bool create = false;            /* shell --create */
	uint32_t lifetime_s = 0;        /* shell --lifetime SECONDS; 0 without */
	uint32_t hold_down_s = 0;       /* shell --hold-down SECONDS; 0 without */
	uint64_t max_memory = 0;        /* --max-memory, or the default */
	bool max_memory_default = true; /* no --max-memory given */
};

/* One prefix argument into out; false with why set. */
bool prefix_arg(const char *what, const std::string &text, struct in46_prefix *out,
                std::string *why)
{
	std::string reason;

	if (gwpool::parse_prefix(text, out, &reason))
		return true;
	*why = std::string("bad ") + what + " \"" + text + "\": " + reason;
	return false;
}

/*
 * A prefix with host bits set makes a pool that starts at that address
 * (10.0.0.5/24 holds 10.0.0.5 to 10.0.1.4), seldom what was meant: refused
 * under --strict (false with why set), else said on standard error once the
 * configuration is whole, where the pool would take it (a pool refused
 * anyway gets its reason alone).
 */
bool check_host_bits(const char *what, const std::string &text, const struct in46_prefix &p,
                     bool strict, std::vector<std::string> *warnings, std::string *why)
{
	struct in46_prefix network;

	if (!gwpool::has_host_bits(p, &network))
		return true;
	std::string net = gwpool::prefix_text(network);
	if (strict) {
		*why = std::string("--strict: ") + what + " " + text +
		       " has host bits set (the network is " + net + ")";
		return false;
	}
	warnings->push_back(std::string("warning: ") + what + " " + text +
	                    " has host bits set: the pool starts at that address, not at the "
	                    "network " +
	                    net);
	return true;
}

/* The arguments of plan (shell false) or shell; false with why set. */
bool parse_arguments(const std::vector<std::string> &args, bool shell, arguments *a,
                     std::string *why)
{
	gwpool::command_line cl("more than one PREFIX");
	std::string prefix, stat, max_memory, durability, interval, lifetime, hold_down;
	std::vector<std::string> blacklist, warnings;
	bool skip_network = false, skip_broadcast = false, strict = false;

	cl.positional("PREFIX", &prefix);
	cl.value("--static", &stat, "--static needs a PREFIX");
	cl.flag("--skip-network", &skip_network);
	cl.flag("--skip-broadcast", &skip_broadcast);
	cl.values("--blacklist", &blacklist, "--blacklist needs at least one ADDR");
	cl.flag("--strict", &strict);
	cl.value("--max-memory", &max_memory);
	if (!shell) {
		cl.flag("--json", &a->json);
	} else {
		cl.flag("--line-buffered", &a->line_buffered);
		cl.value("--store", &a->store, "--store needs a URI");
		cl.value("--pool", &a->pool_name, "--pool needs a NAME");
		cl.value("--durability", &durability);
		cl.value("--flush-interval", &interval);
		cl.flag("--drop-unrestorable", &a->drop_unrestorable);
		cl.flag("--create", &a->create);
		cl.value("--lifetime", &lifetime, "--lifetime needs SECONDS");
		cl.value("--hold-down", &hold_down, "--hold-down needs SECONDS");
	}
	if (!cl.parse(args, why))
		return false;

	if (prefix.empty()) {
		*why = "PREFIX missing";
		return false;
	}
	if (!prefix_arg("prefix", prefix, &a->pool.dyn, why) ||
	    !check_host_bits("prefix", prefix, a->pool.dyn, strict, &warnings, why))
		return false;
	if (cl.given("--static")) {
		a->pool.stat.emplace();
		if (!prefix_arg("static prefix", stat, &*a->pool.stat, why) ||
		    !check_host_bits("static prefix", stat, *a->pool.stat, strict, &warnings, why))
			return false;
	}
	for (const std::string &b : blacklist) {
		struct in46_prefix p;
		if (!prefix_arg("blacklist address", b, &p, why))
			return false;
		a->pool.blacklist.push_back(p);
	}
	if (skip_network)
		a->pool.flags |= IPPOOL_SKIP_NETWORK;
	if (skip_broadcast)
		a->pool.flags |= IPPOOL_SKIP_BROADCAST;
	if (gwpool::planned_memory(a->pool))
		for (const std::string &w : warnings)
			fprintf(stderr, "gwpool: %s\n", w.c_str());
	a->max_memory_default = !cl.given("--max-memory");
	a->max_memory = gwpool::default_max_memory();
	if (!a->max_memory_default &&
	    !gwpool::byte_size("--max-memory", max_memory, &a->max_memory, why))
		return false;
	if (!shell)
		return true;

	if (cl.given("--durability")) {
		if (durability != "sync" && durability != "group") {
			*why = "--durability is sync or group, not " + durability;
			return false;
		}
		a->durability = durability == "sync" ? GWCORE_LEASE_SYNC : GWCORE_LEASE_GROUP;
	}
	uint64_t ms = 0;
	if (cl.given("--flush-interval") &&
	    !gwpool::whole_number("--flush-interval", interval, 0, 86400000, "milliseconds", &ms,
	                          why))
		return false;
	a->flush_interval_ms = (uint32_t)ms;
	if (!lifetimes_arg(cl, lifetime, hold_down, &a->lifetime_s, &a->hold_down_s, why))
		return false;
	if (a->store.empty() != a->pool_name.empty()) {
		*why = a->store.empty() ? "--pool needs --store" : "--store needs --pool NAME";
		return false;
	}
	if (cl.given("--pool") &&
	    !gwpool::name_arg("--pool", a->pool_name, GWCORE_LEASE_POOL_NAME_MAX, why))
		return false;
	if (a->store.empty() && (cl.given("--durability") || cl.given("--flush-interval") ||
	                         a->drop_unrestorable || a->create)) {
		*why = "--durability, --flush-interval, --drop-unrestorable and --create need "
		       "--store";
		return false;
	}
	/* A lease of the bare pool ends only when released: there is nothing that could end
	 * it, or hold its address, after the shell. */
	if (a->store.empty() && (cl.given("--lifetime") || cl.given("--hold-down"))) {
		*why = "--lifetime and --hold-down need --store";
		return false;
	}
	return true;
}

/* A text as a JSON string (the texts here are addresses and fixed reasons). */
std::string json_string(const std::string &s)
{
	std::string out = "\"";

	// Quotes and backslashes get a backslash in front; control characters are dropped, not
	// escaped. The cast matters where char is signed: without it, bytes from 0x80 up would compare
	// as negative and be dropped too.
	for (char c : s) {
		if (c == '"' || c == '\\')
			out += '\\';
		if ((unsigned char)c < 0x20)
			continue;
		out += c;
	}
	return out + "\"";
}

/* What plan reports of a pool built. */
struct plan_report {
	uint64_t dynamic_members;
	uint64_t static_members;
	std::string first_dynamic; /* empty without dynamic members */
	std::string last_dynamic;
	uint64_t memory_bytes; /* the record, the member array and the bucket array */
	double build_ms;
};

// Copies what the report needs out of the pool, so that the caller can free the pool before
// printing.
plan_report report_of(const struct ippool *pool, double build_ms)
{
	struct ippool_stats st = {};
	plan_report r = {};

	// ippool_stats() expects the caller to have set size before the call.
	st.size = sizeof(st);
	ippool_stats(pool, &st);
	r.dynamic_members = st.dynamic_members;
	r.static_members = st.static_members;
	// The dynamic members lie at the front of the array, from index 0 to dynamic_members - 1. With
	// none, the texts stay empty and the index below would wrap.
	if (st.dynamic_members > 0) {
		r.first_dynamic = gwpool::member_text(&pool->members[0]);
		r.last_dynamic = gwpool::member_text(&pool->members[st.dynamic_members - 1]);
	}
	// Computed from the element counts and sizes, so allocator overhead is not included.
	r.memory_bytes = sizeof(*pool) + (uint64_t)pool->listsize * sizeof(*pool->members) +
	                 (uint64_t)pool->bucketcount * sizeof(*pool->buckets);
	r.build_ms = build_ms;
	return r;
}

void print_report(const plan_report &r, bool json)
{
	if (json) {
		// json_string() adds the quotes itself, so a missing address comes out as a bare null. The
		// temporary strings live until printf() returns, which keeps their c_str() pointers valid.
		printf("{\"dynamic_members\":%" PRIu64 ",\"static_members\":%" PRIu64
		       ",\"first_dynamic\":%s,\"last_dynamic\":%s,\"memory_bytes\":%" PRIu64
		       ",\"build_ms\":%.3f}\n",
		       r.dynamic_members, r.static_members,
		       r.first_dynamic.empty() ? "null" : json_string(r.first_dynamic).c_str(),
		       r.last_dynamic.empty() ? "null" : json_string(r.last_dynamic).c_str(),
		       r.memory_bytes, r.build_ms);
		return;
	}
	printf("dynamic members: %" PRIu64 "\n", r.dynamic_members);
	printf("static members: %" PRIu64 "\n", r.static_members);
	printf("first dynamic: %s\n", r.first_dynamic.empty() ? "none" : r.first_dynamic.c_str());
	printf("last dynamic: %s\n", r.last_dynamic.empty() ? "none" : r.last_dynamic.c_str());
	printf("memory: %" PRIu64 " bytes\n", r.memory_bytes);
	printf("build time: %.3f ms\n", r.build_ms);
}

/* A pool refused: its reason, exit status 1. */
int refused(const std::string &why, bool json)
{
	if (json)
		printf("{\"refused\":%s}\n", json_string(why).c_str());
	fprintf(stderr, "gwpool: pool refused: %s\n", why.c_str());
	return gwpool::exit_finding;
}

/*
 * A pool whose arrays would not fit in --max-memory is refused before it is
 * built: the kernel would otherwise kill the process while it fills them (an
 * IPv6 /34 of /64s takes some 80 GiB). False with why set, with the figure
 * plan reports for the pool.
 */
bool fits_memory(const arguments &a, std::string *why)
{
	std::optional<uint64_t> need = gwpool::planned_memory(a.pool);
	if (!need || *need <= a.max_memory)
		return true;
	*why = "memory: " + std::to_string(*need) + " bytes, more than --max-memory " +
	       std::to_string(a.max_memory) +
	       (a.max_memory_default ? " (half of this machine's memory)" : "");
	return false;
}

double now_ms()
{
	struct timespec t;

	// The monotonic clock is not moved by changes to the system time. Its start is arbitrary, so
	// only the difference of two readings means anything.
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int plan(const arguments &a)
{
	struct ippool *pool = nullptr;
	std::string why;

	if (!fits_memory(a, &why))
		return refused(why, a.json);
	double start = now_ms();
	if (gwpool::build_pool(a.pool, &pool, &why) != 0)
		return refused(why, a.json);
	plan_report r = report_of(pool, now_ms() - start);
	ippool_free(pool);
	print_report(r, a.json);
	return gwpool::flush_output();
}

int shell(const arguments &a)
{
	struct ippool *pool = nullptr;
	std::string why;

	if (!fits_memory(a, &why))
		return refused(why, false);
	if (!a.store.empty()) {
		gwpool::store_shell_options o;
		o.durability = a.durability;
		o.flush_interval_ms = a.flush_interval_ms;
		o.drop_unrestorable = a.drop_unrestorable;
		o.create = a.create;
		o.lifetime_s = a.lifetime_s;
		o.hold_down_s = a.hold_down_s;
		o.line_buffered = a.line_buffered || isatty(STDOUT_FILENO);
		return gwpool::store_shell(a.store, a.pool_name, a.pool, o);
	}
	if (gwpool::build_pool(a.pool, &pool, &why) != 0)
		return refused(why, false);
	gwpool::pool_backend be(pool);
	return gwpool::run_shell(be, STDIN_FILENO, STDOUT_FILENO,
	                         a.line_buffered || isatty(STDOUT_FILENO)) == 0
	               ? gwpool::exit_done
	               : gwpool::exit_io;
}

/* gwpool leases and gwpool stats: their arguments, then the listing. */
int store_listing(const std::string &cmd, const std::vector<std::string> &args)
{
	gwpool::command_line cl;
	std::string store, pool_name, why;
	bool json = false;

	cl.value("--store", &store, "--store needs a URI");
	cl.value("--pool", &pool_name, "--pool needs a NAME");
	cl.flag("--json", &json);
	if (!cl.parse(args, &why))
		return usage(why);
	/* A store's summary covers every pool of a SQLite store, in one form. */
	if (cmd == "stats" && cl.given("--pool"))
		return usage("unexpected argument --pool");
	if (cmd == "stats" && cl.given("--json"))
		return usage("unexpected argument --json");
	if (store.empty())
		return usage("--store URI missing");
	if (cl.given("--pool") &&
	    !gwpool::name_arg("--pool", pool_name, GWCORE_LEASE_POOL_NAME_MAX, &why))
		return usage(why);
	return cmd == "leases" ? gwpool::list_leases(store, pool_name, json)
	                       : gwpool::list_stats(store);
}

/* gwpool reconcile and gwpool check over a sqlite: store: their arguments, then the command. */
int store_tool(const std::string &cmd, const std::vector<std::string> &args)
{
	gwpool::command_line cl;
	std::string store, pool_name, live, why;
	bool dry_run = false, repair = false;

	cl.value("--store", &store, "--store needs a URI");
	cl.value("--pool", &pool_name, "--pool needs a NAME");
	if (cmd == "reconcile") {
		cl.value("--live", &live, "--live needs a FILE");
		cl.flag("--dry-run", &dry_run);
	} else {
		cl.flag("--repair", &repair);
	}
	if (!cl.parse(args, &why))
		return usage(why);
	if (store.empty())
		return usage("--store URI missing");
	if (cmd == "reconcile" && pool_name.empty())
		return usage("--pool NAME missing");
	if (cmd == "reconcile" && !cl.given("--live"))
		return usage("--live FILE missing");
	if (cl.given("--pool") &&
	    !gwpool::name_arg("--pool", pool_name, GWCORE_LEASE_POOL_NAME_MAX, &why))
		return usage(why);
	return cmd == "reconcile" ? gwpool::store_reconcile(store, pool_name, live, dry_run)
	                          : gwpool::store_check(store, pool_name, repair);
}

/*
 * Whether args name a PostgreSQL store (--store postgresql://... or
 * --store=postgresql://...): the multi-node mode. The first --store decides;
 * a second is refused by either mode's parse.
 */
bool names_pg_store(const std::vector<std::string> &args)
{
	static const std::string eq = "--store=";
	for (size_t i = 0; i < args.size(); i++) {
		if (args[i] == "--store")
			return i + 1 < args.size() && gwpool::is_pg_uri(args[i + 1]);
		if (args[i].rfind(eq, 0) == 0)
			return gwpool::is_pg_uri(args[i].substr(eq.size()));
	}
	return false;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage("no command given");
	std::string cmd = argv[1];
	if (cmd == "--help" || cmd == "-h") {
		fputs(usage_text, stdout);
		return gwpool::flush_output();
	}
	if (cmd != "plan" && cmd != "shell" && cmd != "leases" && cmd != "stats" &&
	    cmd != "reconcile" && cmd != "check")
		return usage("unknown command " + cmd);
	std::vector<std::string> rest(argv + 2, argv + argc);
	if (cmd != "plan" && names_pg_store(rest))
		return gwpool::pg_main(cmd, rest);
	if (!gwpool::log_sink_open()) {
		fprintf(stderr, "gwpool: cannot set up logging\n");
		return gwpool::exit_io;
	}
	if (cmd == "leases" || cmd == "stats")
		return store_listing(cmd, rest);
	if (cmd == "reconcile" || cmd == "check")
		return store_tool(cmd, rest);
	arguments a;
	std::string why;
	if (!parse_arguments(rest, cmd == "shell", &a, &why))
		return usage(why);
	return cmd == "plan" ? plan(a) : shell(a);
}
