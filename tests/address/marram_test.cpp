// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * marram end to end: which run an argument selects, the exact standard
 * output of each run, and the exit status.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

namespace
{

// Runs the program as a child process and compares its whole standard output with one of two fixed
// texts. The tests differ only in the arguments they pass; expect_run starts the program and
// checks the signal, the exit status and both output streams. The IPv6 text is expected only when
// the first argument is exactly -v6.
const char ipv4_run[] = "Testing in46a_to_af() with IPv4 addresses\n"
                        "Testing in46a_to_sas() with IPv4 addresses\n"
                        "Testing in46a_ntop() with IPv4 addresses\n"
                        "res = UNDEFINED\n"
                        "res = UNDEFINED\n"
                        "res = 1.2.3.4\n"
                        "in46p_ntoa() returns 16.32.48.0/24\n"
                        "Testing in46a_equal() with IPv4 addresses\n"
                        "Testing in46a_within_mask() with IPv4 addresses\n"
                        "in46a_within_mask(10.11.12.13, 10.11.12.13, 32) = 1\n"
                        "in46a_within_mask(10.11.12.13, 10.11.12.12, 30) = 1\n"
                        "in46a_within_mask(10.11.12.13, 10.8.0.0, 13) = 1\n"
                        "in46a_within_mask(10.11.12.14, 10.11.12.13, 32) = 0\n"
                        "in46a_within_mask(10.11.12.14, 10.11.12.12, 30) = 1\n"
                        "testing in46a_to_eua() with IPv4 addresses\n"
                        "Testing in46a_from_eua() with IPv4 addresses\n"
                        "Testing in46a_netmasklen() with IPv4 addresses\n";

// Unlike the IPv4 text, this one has no in46p_ntoa or in46a_within_mask lines, but it includes the
// IPv4v6 conversions.
const char ipv6_run[] = "Testing in46a_to_af() with IPv6 addresses\n"
                        "Testing in46a_to_sas() with IPv6 addresses\n"
                        "Testing in46a_ntop() with IPv6 addresses\n"
                        "res = 102:304:506:708:90a:b0c:d0e:f10\n"
                        "Testing in46a_equal() with IPv6 addresses\n"
                        "Testing in46a_to_eua() with IPv6 addresses\n"
                        "Testing in46a_from_eua() with IPv6 addresses\n"
                        "Testing in46a_to_eua() with IPv4v6 addresses\n"
                        "Testing in46a_from_eua() with IPv4v6 addresses\n"
                        "Testing in46a_netmasklen() with IPv6 addresses\n";

TEST(Marram, ExpectedTextsHaveTheListedLineCounts)
{
	// The texts are joined from adjacent literals, so a forgotten newline would silently merge two
	// lines; the count points to the text rather than the program.
	EXPECT_EQ(split_lines(ipv4_run).size(), 17u);
	EXPECT_EQ(split_lines(ipv6_run).size(), 10u);
}

// args leaves out the program name, so an empty list means a run without arguments.
struct RunCase {
	std::vector<std::string> args;
	const char *out;
};

void expect_run(const RunCase &c)
{
	std::string shown;

	// The quotes keep an empty argument or a leading blank visible in the trace.
	for (const auto &a : c.args)
		shown += " '" + a + "'";
	SCOPED_TRACE("marram" + shown);

	const ProgramResult r = run_program(MARRAM_PATH, c.args);
	// These checks do not stop at the first failure, so a crash is reported together with the
	// output written up to then.
	EXPECT_EQ(r.term_signal, 0) << r.err;
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
}

TEST(Marram, NoArgumentMakesTheIpv4Run)
{
	expect_run({{}, ipv4_run});
}

TEST(Marram, MinusV6MakesTheIpv6Run)
{
	expect_run({{"-v6"}, ipv6_run});
}

TEST(Marram, FirstArgumentNotExactlyMinusV6MakesTheIpv4Run)
{
	// Near misses in turn: other case, extra letter, no dash, cut short, empty, and a leading
	// blank.
	for (const char *arg : {"-V6", "-v6x", "v6", "-v", "", " -v6"})
		expect_run({{arg}, ipv4_run});
	/* only the first argument counts */
	expect_run({{"x", "-v6"}, ipv4_run});
}

TEST(Marram, FurtherArgumentsAfterMinusV6AreIgnored)
{
	expect_run({{"-v6", "more"}, ipv6_run});
	// The trailing -v6x would select IPv4 if it came first; here it must change nothing.
	expect_run({{"-v6", "more", "words", "-v6x"}, ipv6_run});
}

} // namespace
