// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The shell grammar on its own: every line of the table parsed under each
// shell's limits gives the command with its exact words, or the exact error
// line. The same table runs through the shells in shell_lines_test.cpp.

#include <string>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "shell_grammar.h"
#include "shell_grammar_cases.h"

namespace
{

using namespace grammar_cases;

/* The limits each shell gives the grammar. */
const gwpool::shell_limits limits[shell_kinds] = {
        {255, false, false}, /* the bare pool */
        {128, false, true},  /* the SQLite store */
        {128, true, true},   /* a PostgreSQL node */
};

std::string address_text(const struct in46_addr &a)
{
	char buf[INET6_ADDRSTRLEN];

	if (a.len == 4)
		return inet_ntop(AF_INET, &a.v4, buf, sizeof(buf));
	if (a.len == 16)
		return inet_ntop(AF_INET6, &a.v6, buf, sizeof(buf));
	return "<address of length " + std::to_string(a.len) + ">";
}

/* A request as the table writes it. */
std::string text_of(const gwpool::request &r)
{
	switch (r.cmd) {
	case gwpool::verb::error:
		return r.error;
	case gwpool::verb::alloc:
	case gwpool::verb::release:
		return (r.cmd == gwpool::verb::alloc ? "alloc " : "release ") +
		       std::string(r.owner) + (r.has_addr ? " " + address_text(r.addr) : "");
	case gwpool::verb::find:
		return "find " + (r.has_addr ? address_text(r.addr) : "<no address>");
	case gwpool::verb::stats:
		return "stats";
	case gwpool::verb::flush:
		return "flush";
	case gwpool::verb::renew:
		return "renew " + std::string(r.owner) + (r.has_addr ? " <an address>" : "");
	case gwpool::verb::reclaim:
		return "reclaim";
	case gwpool::verb::quit:
		return "quit";
	}
	return "<unknown verb>";
}

TEST(ShellGrammar, EveryLineOfTheTableUnderEachShellsLimits)
{
	for (const grammar_case &c : cases())
		for (int k = 0; k < shell_kinds; k++) {
			SCOPED_TRACE(std::string(shell_names[k]) + ": line \"" + c.line + "\"");
			gwpool::request r = gwpool::parse_line(c.line, limits[k]);
			EXPECT_EQ(text_of(r), c.by_shell[k].parsed);
			/* An error leaves nothing of the line behind; a command has no error text.
			 */
			if (r.cmd == gwpool::verb::error) {
				EXPECT_TRUE(r.owner.empty());
				EXPECT_FALSE(r.has_addr);
			} else {
				EXPECT_EQ(r.error, "");
			}
		}
}

} // namespace
