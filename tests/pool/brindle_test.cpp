// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/* brindle end to end: its standard output byte for byte, its log lines, its exit status. */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/in46_addr.h>
#include "run_program.h"

namespace
{

std::string heading(const char *prefix, int flags, int blacklist_size, int expected_size)
{
	char buf[160];
	snprintf(buf, sizeof(buf),
	         "testing pool for prefix %s, flags=0x%x, blacklist_size=%d, expected_size=%d\n",
	         prefix, (unsigned int)flags, blacklist_size, expected_size);
	return buf;
}

std::string allocated(const std::string &addr)
{
	return "allocated address " + addr + "\n";
}

/* The /24 addresses from .first to .last of 192.168.23.0/24. */
std::string run24(unsigned int first, unsigned int last)
{
	std::string out;
	for (unsigned int i = first; i <= last; i++)
		out += allocated("192.168.23." + std::to_string(i));
	return out;
}

std::string expected_v4()
{
	std::string out;

	out += heading("192.168.23.0/24", 0, 0, 256) + run24(0, 255);
	out += heading("192.168.23.0/24", 1, 0, 255) + run24(1, 255);
	out += heading("192.168.23.0/24", 3, 0, 254) + run24(1, 254);
	out += heading("192.168.0.0/16", 3, 0, 65534);
	for (unsigned int i = 1; i <= 65534; i++)
		out += allocated("192.168." + std::to_string(i >> 8) + "." +
		                 std::to_string(i & 255));
	out += heading("192.168.23.0/24", 3, 3, 253) + run24(2, 254);
	return out;
}

std::string expected_v6()
{
	std::string out = heading("2001:DB8::/56", 0, 0, 256) + allocated("2001:db8::");
	for (unsigned int i = 1; i < 256; i++) {
		char buf[32];
		snprintf(buf, sizeof(buf), "2001:db8:0:%x::", i);
		out += allocated(buf);
	}
	return out;
}

/* Each case's two refusals of an exhausted pool, as plain lines. */
std::string refusals(int cases)
{
	std::string out;
	for (int i = 0; i < 2 * cases; i++)
		out += "No more IP addresses available\n";
	return out;
}

struct RunCase {
	std::vector<std::string> args;
	bool v6;
};

TEST(PoolBrindle, StandardOutputAndExit)
{
	const std::string v4 = expected_v4();
	const std::string v6 = expected_v6();
	ASSERT_EQ(split_lines(v4).size(), 66557u);
	ASSERT_EQ(split_lines(v6).size(), 257u);

	/* Only an exact first argument "-v6" selects the IPv6 case. */
	const RunCase cases[] = {
	        {{}, false},      {{"-v6"}, true},   {{"-v6", "more"}, true},
	        {{"-V6"}, false}, {{"-v6x"}, false}, {{"v6"}, false},
	};
	for (const RunCase &c : cases) {
		std::string shown;
		for (const std::string &a : c.args)
			shown += " " + a;
		SCOPED_TRACE("brindle" + shown);
		ProgramResult r = run_program(BRINDLE_PATH, c.args);

		EXPECT_EQ(r.exit_status, 0) << r.err;
		EXPECT_EQ(r.term_signal, 0);
		/* A whole-text comparison would print 2 MB on failure: first difference only. */
		const std::string &want = c.v6 ? v6 : v4;
		if (r.out != want) {
			std::vector<std::string> got = split_lines(r.out), exp = split_lines(want);
			size_t i = 0;
			while (i < got.size() && i < exp.size() && got[i] == exp[i])
				i++;
			ADD_FAILURE() << "output differs at line " << i + 1 << ": got \""
			              << (i < got.size() ? got[i] : "<end>") << "\", expected \""
			              << (i < exp.size() ? exp[i] : "<end>") << "\"";
		}
		EXPECT_EQ(r.err, refusals(c.v6 ? 1 : 5));
	}
}

/*
 * brindle's own allocation of its blacklist failing: the program ends
 * through its assertion, as at every other failed check, after the cases
 * before it.
 */
TEST(PoolBrindle, FailedBlacklistAllocationEndsInTheAssertion)
{
	const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
	/* Three entries of struct in46_prefix: the only such call brindle makes. */
	const std::string fail = "3x" + std::to_string(sizeof(struct in46_prefix));

	setenv("LD_PRELOAD", FAIL_CALLOC_PATH, 1);
	setenv("GW_FAIL_CALLOC", fail.c_str(), 1);
	/* A sanitizer runtime wants to come first; the preloaded calloc() hands on to it. */
	setenv("ASAN_OPTIONS",
	       (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
	ProgramResult r = run_program(BRINDLE_PATH, {});
	unsetenv("LD_PRELOAD");
	unsetenv("GW_FAIL_CALLOC");
	if (asan.empty())
		unsetenv("ASAN_OPTIONS");
	else
		setenv("ASAN_OPTIONS", asan.c_str(), 1);

	EXPECT_EQ(r.term_signal, SIGABRT);
	EXPECT_NE(r.err.find("Assert failed blacklist || blacklist_size == 0 brindle.cpp:"),
	          std::string::npos)
	        << r.err;
	/* The cases without a blacklist ran first; the one with it began. */
	EXPECT_NE(r.out.find("expected_size=65534"), std::string::npos);
	EXPECT_NE(r.out.find("blacklist_size=3,"), std::string::npos);
}

} // namespace
