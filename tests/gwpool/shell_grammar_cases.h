// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// One table of shell lines, run against the grammar directly and, in order,
// through each shell: the bare pool (10.0.0.0/24), the SQLite store and a
// PostgreSQL node on the same prefix. For each shell a case gives what the
// grammar makes of the line under that shell's limits (the command and its
// words, or the error line) and the exact answer the shell writes.
#ifndef GWPOOL_SHELL_GRAMMAR_CASES_H
#define GWPOOL_SHELL_GRAMMAR_CASES_H

#include <array>
#include <string>
#include <vector>

namespace grammar_cases
{

using namespace std::string_literals;

enum shell_kind { pool, sqlite, postgresql, shell_kinds };
inline const char *const shell_names[shell_kinds] = {"pool", "sqlite", "postgresql"};

struct expect {
	std::string parsed; /* "alloc OWNER [ADDRESS]" and so on as parsed, or the error line */
	std::string answer; /* the shell's answer line */
};

struct grammar_case {
	std::string line; /* without its newline */
	std::array<expect, shell_kinds> by_shell;
};

inline grammar_case all(std::string line, std::string parsed, std::string answer)
{
	return {std::move(line),
	        {expect{parsed, answer}, expect{parsed, answer}, expect{parsed, answer}}};
}

inline grammar_case each(std::string line, expect p, expect s, expect g)
{
	return {std::move(line), {std::move(p), std::move(s), std::move(g)}};
}

/* A line of exactly len bytes: head, spaces, tail. */
inline std::string padded(const std::string &head, const std::string &tail, size_t len)
{
	return head + std::string(len - head.size() - tail.size(), ' ') + tail;
}

inline const std::string idle_stats =
        "stats dynamic_members=256 static_members=0 dynamic_in_use=0 static_in_use=0 "
        "dynamic_peak=0 static_peak=0 allocations=0 releases=0 release_failures=0 refused=0 "
        "service_not_supported=0 system_failure=0 all_dynamic_addresses_occupied=0 "
        "unknown_pdp_address_or_type=0";

/* The PostgreSQL node's figures before its first request: one block of 64 claimed at open. */
inline const std::string pg_idle_stats = "stats node=n1 generation=1 blocks=1 members=64 free=64 "
                                         "claims=1 takeovers=0 fenced=0 fenced_now=0 reconnects=0 "
                                         "batches=0 changes=0";

/* The table, in the order the shells run it: the state each answer shows follows from the lines
 * before. */
inline std::vector<grammar_case> cases()
{
	const std::string o128(128, 'o'), o129(129, 'p'), o255(255, 'q'), o256(256, 'r');
	const std::string too_long_128 = "error owner longer than 128 bytes";
	const std::string usage_alloc = "error usage: alloc OWNER [ADDRESS]";
	const std::string usage_release = "error usage: release OWNER [ADDRESS]";
	const std::string usage_find = "error usage: find ADDRESS";
	return {
	        each("stats", {"stats", idle_stats}, {"stats", idle_stats},
	             {"stats", pg_idle_stats}),
	        /* words split on spaces and tabs, leading and trailing ones ignored */
	        all("alloc a", "alloc a", "ok 10.0.0.0"),
	        all("alloc\tb", "alloc b", "ok 10.0.0.1"),
	        all("  alloc  c   ", "alloc c", "ok 10.0.0.2"),
	        all("alloc \t d\t10.0.0.3\t", "alloc d 10.0.0.3", "ok 10.0.0.3"),
	        /* the owner limit at its maximum and one past: the backend's (255 bare, 128 stores)
	         */
	        all("alloc " + o128, "alloc " + o128, "ok 10.0.0.4"),
	        each("alloc " + o129, {"alloc " + o129, "ok 10.0.0.5"},
	             {too_long_128, too_long_128}, {too_long_128, too_long_128}),
	        each("alloc " + o255, {"alloc " + o255, "ok 10.0.0.6"},
	             {too_long_128, too_long_128}, {too_long_128, too_long_128}),
	        each("alloc " + o256,
	             {"error owner longer than 255 bytes", "error owner longer than 255 bytes"},
	             {too_long_128, too_long_128}, {too_long_128, too_long_128}),
	        /* an owner of bytes past ASCII: kept as bytes by the pool and SQLite, not by
	           PostgreSQL */
	        each("alloc \xc3\xa9", {"alloc \xc3\xa9", "ok 10.0.0.7"},
	             {"alloc \xc3\xa9", "ok 10.0.0.5"},
	             {"error owner of characters other than printable ASCII",
	              "error owner of characters other than printable ASCII"}),
	        all("find 10.0.0.1", "find 10.0.0.1", "found 10.0.0.1 b"),
	        all("find 10.0.0.200", "find 10.0.0.200", "none"),
	        all("find ::1", "find ::1", "none"),
	        /* an IPv6 address as the shell writes a /64 member */
	        all("find 2001:db8::/64", "find 2001:db8::", "none"),
	        all("find 10.0.0.1/64", "error bad address", "error bad address"),
	        all("find 10.0.0.1.", "error bad address", "error bad address"),
	        all("find nowhere", "error bad address", "error bad address"),
	        all("alloc x 10.0.0.300", "error bad address", "error bad address"),
	        all("release x ::g", "error bad address", "error bad address"),
	        /* release naming an address: only the owner's own */
	        all("release c 10.0.0.2", "release c 10.0.0.2", "ok 10.0.0.2"),
	        all("release b 10.0.0.0", "release b 10.0.0.0",
	            "refused -1 Owner does not hold that address"),
	        all("release b", "release b", "ok 10.0.0.1"),
	        all("release b", "release b", "refused -1 Owner holds no address"),
	        each("release zz 10.0.0.3",
	             {"release zz 10.0.0.3", "refused -1 Owner holds no address"},
	             {"release zz 10.0.0.3", "refused -1 Owner holds no address"},
	             {"release zz 10.0.0.3", "refused -1 Owner does not hold that address"}),
	        all("find 10.0.0.3", "find 10.0.0.3", "found 10.0.0.3 d"),
	        all("release " + o128, "release " + o128, "ok 10.0.0.4"),
	        each("release " + o129, {"release " + o129, "ok 10.0.0.5"},
	             {too_long_128, too_long_128}, {too_long_128, too_long_128}),
	        /* every arity error */
	        all("alloc", usage_alloc, usage_alloc),
	        all("alloc a 10.0.0.1 x", usage_alloc, usage_alloc),
	        all("release", usage_release, usage_release),
	        all("release a 10.0.0.0 x", usage_release, usage_release),
	        all("find", usage_find, usage_find),
	        all("find 10.0.0.1 x", usage_find, usage_find),
	        all("stats now", "error usage: stats", "error usage: stats"),
	        all("quit now", "error usage: quit", "error usage: quit"),
	        /* flush: a store's command */
	        each("flush", {"error unknown command", "error unknown command"}, {"flush", "ok 0"},
	             {"flush", "ok 0"}),
	        each("flush now", {"error unknown command", "error unknown command"},
	             {"error usage: flush", "error usage: flush"},
	             {"error usage: flush", "error usage: flush"}),
	        /* renew and reclaim: a store's commands, their words checked as alloc's */
	        each("renew", {"error unknown command", "error unknown command"},
	             {"error usage: renew OWNER", "error usage: renew OWNER"},
	             {"error usage: renew OWNER", "error usage: renew OWNER"}),
	        each("renew d 10.0.0.3", {"error unknown command", "error unknown command"},
	             {"error usage: renew OWNER", "error usage: renew OWNER"},
	             {"error usage: renew OWNER", "error usage: renew OWNER"}),
	        each("renew " + o129, {"error unknown command", "error unknown command"},
	             {too_long_128, too_long_128}, {too_long_128, too_long_128}),
	        /* without a lifetime a renewal changes nothing and answers the lease, a reclaim
	           finds nothing */
	        each("renew d", {"error unknown command", "error unknown command"},
	             {"renew d", "ok 10.0.0.3"}, {"renew d", "ok 10.0.0.3"}),
	        each(" renew\tzz ", {"error unknown command", "error unknown command"},
	             {"renew zz", "refused -1 Owner holds no address"},
	             {"renew zz", "refused -1 Owner holds no address"}),
	        each("renew \xc3\xa9", {"error unknown command", "error unknown command"},
	             {"renew \xc3\xa9", "ok 10.0.0.5"},
	             {"error owner of characters other than printable ASCII",
	              "error owner of characters other than printable ASCII"}),
	        each("reclaim", {"error unknown command", "error unknown command"},
	             {"reclaim", "ok 0"}, {"reclaim", "ok 0"}),
	        each("reclaim now", {"error unknown command", "error unknown command"},
	             {"error usage: reclaim", "error usage: reclaim"},
	             {"error usage: reclaim", "error usage: reclaim"}),
	        all("RENEW d", "error unknown command", "error unknown command"),
	        all("dance", "error unknown command", "error unknown command"),
	        all("ALLOC a", "error unknown command", "error unknown command"),
	        all("allocate a", "error unknown command", "error unknown command"),
	        /* empty lines */
	        all("", "error empty line", "error empty line"),
	        all("   ", "error empty line", "error empty line"),
	        all("\t \t", "error empty line", "error empty line"),
	        /* control bytes: a CR only right before the newline is no part of the line */
	        all("find 10.0.0.0\r", "find 10.0.0.0", "found 10.0.0.0 a"),
	        all("find 10.0.0.0\r\r", "error control character in line",
	            "error control character in line"),
	        all("alloc a\x01", "error control character in line",
	            "error control character in line"),
	        all("\x7fstats", "error control character in line",
	            "error control character in line"),
	        all("find 10.0.0.0\0x"s, "error control character in line",
	            "error control character in line"),
	        all("alloc\x1b[2Jz", "error control character in line",
	            "error control character in line"),
	        /* the line limit at its maximum and one past */
	        all(padded("find", "10.0.0.0", 4096), "find 10.0.0.0", "found 10.0.0.0 a"),
	        all(padded("find", "10.0.0.0", 4097), "error line too long", "error line too long"),
	        all(padded("find", "10.0.0.0\r", 4097), "error line too long",
	            "error line too long"),
	        all("quit", "quit", "bye"),
	};
}

} // namespace grammar_cases

#endif
