// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/* wicket end to end: its exact output and exit status. */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

namespace
{

const char *const expected_out = "Testing gtpie_tlv()\n"
                                 "Testing gtpie_tv0()\n"
                                 "Testing gtpie_tv1()\n"
                                 "Testing gtpie_tv2()\n"
                                 "Testing gtpie_tv4()\n"
                                 "Testing gtpie_tv8()\n"
                                 "Testing gtpie_getie()\n";

struct CommandLine {
	const char *name;
	std::vector<std::string> args;
};

void PrintTo(const CommandLine &c, std::ostream *os)
{
	*os << c.name;
}

class Wicket : public testing::TestWithParam<CommandLine>
{
};

/* Every argument is ignored: the output is the same whatever the command line. */
TEST_P(Wicket, PrintsSevenHeadingsAndExitsZero)
{
	ProgramResult r = run_program(WICKET_PATH, GetParam().args);

	EXPECT_EQ(r.out, expected_out);
	/* a failed check would report on standard error */
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.term_signal, 0);
	EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Args, Wicket,
                         testing::Values(CommandLine{"none", {}}, CommandLine{"v6", {"-v6"}},
                                         CommandLine{"v6_and_more", {"-v6", "extra"}}),
                         [](const testing::TestParamInfo<CommandLine> &p) {
	                         return std::string(p.param.name);
                         });

} // namespace
