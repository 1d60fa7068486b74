// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool: try a pool configuration before deploying it (plan), or drive a
// pool through standard input and output (shell), with or without a lease
// store behind it; list a store's leases (leases) and summarise them
// (stats). Exit status: 0 done, 1 the pool or the store was refused (with
// its reason) or input/output failed, 2 bad arguments (with a usage line).

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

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
        "[--blacklist ADDR...] [--json]\n"
        "       gwpool shell PREFIX [--static PREFIX] [--skip-network] [--skip-broadcast] "
        "[--blacklist ADDR...] [--line-buffered]\n"
        "                    [--store URI --pool NAME [--durability sync|group] "
        "[--flush-interval MS] [--drop-unrestorable]]\n"
        "       gwpool shell PREFIX --store postgresql://... --node NAME --pool NAME --block LEN "
        "--ttl SECONDS\n"
        "                    [--static PREFIX] [--low-water N] [--connect-timeout SECONDS] "
        "[--line-buffered]\n"
        "       gwpool leases --store URI [--pool NAME] [--json]\n"
        "       gwpool stats --store URI (postgresql://...: [--pool NAME])\n";

/* Bad arguments: what is wrong, the usage, exit status 2. */
int usage(const std::string &why)
{
	if (!why.empty())
		fprintf(stderr, "gwpool: %s\n", why.c_str());
	fputs(usage_text, stderr);
	return 2;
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
};

/* The value after option args[i], or false with why set. */
bool option_value(const std::vector<std::string> &args, size_t *i, std::string *value,
                  std::string *why)
{
	if (*i + 1 >= args.size()) {
		*why = args[*i] + " needs a value";
		return false;
	}
	*value = args[++*i];
	return true;
}

/* The store options of shell (args[*i] is one of them); false with why set, or not one. */
bool store_option(const std::vector<std::string> &args, size_t *i, arguments *a, std::string *why,
                  bool *taken)
{
	const std::string &arg = args[*i];
	std::string v;

	*taken = true;
	if (arg == "--store")
		return option_value(args, i, &a->store, why);
	if (arg == "--pool")
		return option_value(args, i, &a->pool_name, why);
	if (arg == "--drop-unrestorable") {
		a->drop_unrestorable = true;
		return true;
	}
	if (arg == "--durability") {
		if (!option_value(args, i, &v, why))
			return false;
		if (v != "sync" && v != "group") {
			*why = "--durability is sync or group, not " + v;
			return false;
		}
		a->durability = v == "sync" ? GWCORE_LEASE_SYNC : GWCORE_LEASE_GROUP;
		return true;
	}
	if (arg == "--flush-interval") {
		if (!option_value(args, i, &v, why))
			return false;
		char *end = nullptr;
		errno = 0;
		unsigned long ms = strtoul(v.c_str(), &end, 10);
		if (v.empty() || *end || errno || ms > 86400000ul || v[0] == '-') {
			*why = "--flush-interval takes milliseconds (0 to 86400000), not " + v;
			return false;
		}
		a->flush_interval_ms = (uint32_t)ms;
		return true;
	}
	*taken = false;
	return true;
}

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

/* The arguments of plan (shell false) or shell; false with why set. */
bool parse_arguments(const std::vector<std::string> &args, bool shell, arguments *a,
                     std::string *why)
{
	bool have_prefix = false;

	for (size_t i = 0; i < args.size(); i++) {
		const std::string &arg = args[i];
		bool taken = false;
		if (shell && !store_option(args, &i, a, why, &taken))
			return false;
		if (taken)
			continue;
		if (arg == "--static") {
			if (a->pool.stat || i + 1 >= args.size()) {
				*why = a->pool.stat ? "--static given twice"
				                    : "--static needs a PREFIX";
				return false;
			}
			a->pool.stat.emplace();
			if (!prefix_arg("static prefix", args[++i], &*a->pool.stat, why))
				return false;
		} else if (arg == "--skip-network") {
			a->pool.flags |= IPPOOL_SKIP_NETWORK;
		} else if (arg == "--skip-broadcast") {
			a->pool.flags |= IPPOOL_SKIP_BROADCAST;
		} else if (arg == "--blacklist") {
			size_t before = a->pool.blacklist.size();
			while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
				struct in46_prefix p;
				if (!prefix_arg("blacklist address", args[++i], &p, why))
					return false;
				a->pool.blacklist.push_back(p);
			}
			if (a->pool.blacklist.size() == before) {
				*why = "--blacklist needs at least one ADDR";
				return false;
			}
		} else if (arg == "--json" && !shell) {
			a->json = true;
		} else if (arg == "--line-buffered" && shell) {
			a->line_buffered = true;
		} else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
			*why = "unknown option " + arg;
			return false;
		} else if (have_prefix) {
			*why = "more than one PREFIX";
			return false;
		} else {
			if (!prefix_arg("prefix", arg, &a->pool.dyn, why))
				return false;
			have_prefix = true;
		}
	}
	if (!have_prefix) {
		*why = "PREFIX missing";
		return false;
	}
	if (a->store.empty() != a->pool_name.empty()) {
		*why = a->store.empty() ? "--pool needs --store" : "--store needs --pool NAME";
		return false;
	}
	if (a->store.empty() &&
	    (a->durability != GWCORE_LEASE_SYNC || a->flush_interval_ms || a->drop_unrestorable)) {
		*why = "--durability, --flush-interval and --drop-unrestorable need --store";
		return false;
	}
	return true;
}

/* A text as a JSON string (the texts here are addresses and fixed reasons). */
std::string json_string(const std::string &s)
{
	std::string out = "\"";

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

plan_report report_of(const struct ippool *pool, double build_ms)
{
	struct ippool_stats st = {};
	plan_report r = {};

	st.size = sizeof(st);
	ippool_stats(pool, &st);
	r.dynamic_members = st.dynamic_members;
	r.static_members = st.static_members;
	if (st.dynamic_members > 0) {
		r.first_dynamic = gwpool::member_text(&pool->members[0]);
		r.last_dynamic = gwpool::member_text(&pool->members[st.dynamic_members - 1]);
	}
	r.memory_bytes = sizeof(*pool) + (uint64_t)pool->listsize * sizeof(*pool->members) +
	                 (uint64_t)pool->bucketcount * sizeof(*pool->buckets);
	r.build_ms = build_ms;
	return r;
}

void print_report(const plan_report &r, bool json)
{
	if (json) {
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
	return 1;
}

double now_ms()
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int plan(const arguments &a)
{
	struct ippool *pool = nullptr;
	std::string why;
	double start = now_ms();

	if (gwpool::build_pool(a.pool, &pool, &why) != 0)
		return refused(why, a.json);
	plan_report r = report_of(pool, now_ms() - start);
	ippool_free(pool);
	print_report(r, a.json);
	return fflush(stdout) == 0 ? 0 : 1;
}

int shell(const arguments &a)
{
	struct ippool *pool = nullptr;
	std::string why;

	if (!a.store.empty())
		return gwpool::store_shell(a.store, a.pool_name, a.pool, a.durability,
		                           a.flush_interval_ms, a.drop_unrestorable,
		                           a.line_buffered || isatty(STDOUT_FILENO));
	if (gwpool::build_pool(a.pool, &pool, &why) != 0)
		return refused(why, false);
	gwpool::pool_backend be(pool);
	return gwpool::run_shell(be, STDIN_FILENO, STDOUT_FILENO,
	                         a.line_buffered || isatty(STDOUT_FILENO));
}

/* gwpool leases and gwpool stats: their arguments, then the listing. */
int store_listing(const std::string &cmd, const std::vector<std::string> &args)
{
	std::string store, pool_name, why;
	bool json = false;

	for (size_t i = 0; i < args.size(); i++) {
		if (args[i] == "--json" && cmd == "leases" && !json) {
			json = true;
		} else if (args[i] == "--store" && store.empty()) {
			if (!option_value(args, &i, &store, &why))
				return usage(why);
		} else if (args[i] == "--pool" && cmd == "leases" && pool_name.empty()) {
			if (!option_value(args, &i, &pool_name, &why))
				return usage(why);
		} else {
			return usage("unexpected argument " + args[i]);
		}
	}
	if (store.empty())
		return usage("--store URI missing");
	return cmd == "leases" ? gwpool::list_leases(store, pool_name, json)
	                       : gwpool::list_stats(store);
}

/* Whether args name a PostgreSQL store (--store postgresql://...): the multi-node mode. */
bool names_pg_store(const std::vector<std::string> &args)
{
	for (size_t i = 0; i + 1 < args.size(); i++)
		if (args[i] == "--store")
			return gwpool::is_pg_uri(args[i + 1]);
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
		return 0;
	}
	if (cmd != "plan" && cmd != "shell" && cmd != "leases" && cmd != "stats")
		return usage("unknown command " + cmd);
	std::vector<std::string> rest(argv + 2, argv + argc);
	if (cmd != "plan" && names_pg_store(rest))
		return gwpool::pg_main(cmd, rest);
	if (!gwpool::log_sink_open()) {
		fprintf(stderr, "gwpool: cannot set up logging\n");
		return 1;
	}
	if (cmd == "leases" || cmd == "stats")
		return store_listing(cmd, std::vector<std::string>(argv + 2, argv + argc));
	arguments a;
	std::string why;
	if (!parse_arguments(std::vector<std::string>(argv + 2, argv + argc), cmd == "shell", &a,
	                     &why))
		return usage(why);
	return cmd == "plan" ? plan(a) : shell(a);
}
