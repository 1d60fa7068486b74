// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool: try a pool configuration before deploying it (plan), or drive a
// pool through standard input and output (shell). Exit status: 0 done,
// 1 the pool was refused (with its reason) or input/output failed, 2 bad
// arguments (with a usage line).

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "log_sink.h"
#include "pool_backend.h"
#include "pool_config.h"
#include "shell.h"

namespace
{

using gwpool::pool_config;

const char usage_text[] =
        "usage: gwpool plan PREFIX [--static PREFIX] [--skip-network] [--skip-broadcast] "
        "[--blacklist ADDR...] [--json]\n"
        "       gwpool shell PREFIX [--static PREFIX] [--skip-network] [--skip-broadcast] "
        "[--blacklist ADDR...] [--line-buffered]\n";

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

/* The arguments of plan (shell false) or shell; false with why set. */
bool parse_arguments(const std::vector<std::string> &args, bool shell, arguments *a,
                     std::string *why)
{
	bool have_prefix = false;

	for (size_t i = 0; i < args.size(); i++) {
		const std::string &arg = args[i];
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

	if (gwpool::build_pool(a.pool, &pool, &why) != 0)
		return refused(why, false);
	gwpool::pool_backend be(pool);
	return gwpool::run_shell(be, STDIN_FILENO, STDOUT_FILENO,
	                         a.line_buffered || isatty(STDOUT_FILENO));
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
	if (cmd != "plan" && cmd != "shell")
		return usage("unknown command " + cmd);
	if (!gwpool::log_sink_open()) {
		fprintf(stderr, "gwpool: cannot set up logging\n");
		return 1;
	}
	arguments a;
	std::string why;
	if (!parse_arguments(std::vector<std::string>(argv + 2, argv + argc), cmd == "shell", &a,
	                     &why))
		return usage(why);
	return cmd == "plan" ? plan(a) : shell(a);
}
