// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool on the PostgreSQL store as a user drives it: command lines in, one answer a line out,
// against a server of the test's own; its arguments and refusals at start.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pg_server.h"
#include "run_program.h"

#ifndef GWPOOL_PATH
#error "GWPOOL_PATH names the gwpool program"
#endif

namespace
{

struct ToolRun {
	std::vector<std::string> out;
	std::string err;
	int status;
};

// Run gwpool with args, input on its standard input.
ToolRun tool(const std::vector<std::string> &args, const std::string &input)
{
	char path[] = "/tmp/gwpool-pg-input.XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	FILE *f = fdopen(fd, "w");
	std::fwrite(input.data(), 1, input.size(), f);
	std::fclose(f);
	std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" <" + std::string(path),
	                                    GWPOOL_PATH};
	sh_args.insert(sh_args.end(), args.begin(), args.end());
	ProgramResult r = run_program("/bin/sh", sh_args);
	std::remove(path);
	return {split_lines(r.out), r.err, r.exit_status};
}

std::vector<std::string> shell_args(const std::string &uri, const std::string &node)
{
	return {"shell",   "--store", uri,     "--node", node,       "--pool",      "p",
	        "--block", "30",      "--ttl", "30",     "--static", "10.9.0.0/24", "10.0.0.0/28"};
}

TEST(PgTool, ShellAnswersEveryLineInOrder)
{
	std::string uri = test_server->fresh_database();
	struct Case {
		const char *in;
		const char *out;
	} cases[] = {
	        {"alloc imsi1", "ok 10.0.0.0"},
	        {"alloc imsi2", "ok 10.0.0.1"},
	        {"alloc imsi1", "ok 10.0.0.0"},
	        {"find 10.0.0.1", "found 10.0.0.1 imsi2"},
	        {"find 10.0.0.9", "none"},
	        {"alloc st1 10.9.0.7", "ok 10.9.0.7"},
	        {"alloc st2 10.9.0.7", "refused -204 IP address allready in use"},
	        {"alloc st3 10.8.0.1", "ok 10.0.0.2"},
	        {"alloc v6 2001:db8::1", "refused -220 MS requested unsupported PDP context type"},
	        {"release imsi2", "ok 10.0.0.1"},
	        {"release imsi2", "refused -1 Owner holds no address"},
	        {"alloc", "error unknown command or wrong arguments: alloc"},
	        {"alloc a b c", "error unknown command or wrong arguments: alloc"},
	        {"alloc x 10.0.0.300", "error bad address 10.0.0.300"},
	        {"find nowhere", "error bad address nowhere"},
	        {"dance", "error unknown command or wrong arguments: dance"},
	        {"", "error empty line"},
	        {"flush", "ok 0"},
	};
	std::string in;
	for (const Case &c : cases)
		in += std::string(c.in) + "\n";
	in += "alloc " + std::string(200, 'o') + "\n";
	in += "quit\nalloc after-quit\n";
	ToolRun r = tool(shell_args(uri, "a"), in);
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(r.out.size(), std::size(cases) + 1) << r.err;
	for (size_t i = 0; i < std::size(cases); i++)
		EXPECT_EQ(r.out[i], cases[i].out) << "input: " << cases[i].in;
	EXPECT_EQ(r.out.back(), "error owner longer than 128 bytes");
	// The answers were durable: the store lists them, and a second node
	// gives the owners what they hold.
	ToolRun leases = tool({"leases", "--store", uri}, "");
	EXPECT_EQ(leases.out, (std::vector<std::string>{
	                              "lease p 10.0.0.0 imsi1 dynamic a",
	                              "lease p 10.0.0.2 st3 dynamic a",
	                              "lease p 10.9.0.7 st1 static a",
	                              "pool p prefix=10.0.0.0/28 block=/30 blocks=4 blocks_owned=0 "
	                              "leases=3 nodes_live=0",
	                      }));
	ToolRun b = tool(shell_args(uri, "b"), "alloc imsi1\nalloc st1\nstats\n");
	ASSERT_EQ(b.out.size(), 3u) << b.err;
	EXPECT_EQ(b.out[0], "ok 10.0.0.0");
	EXPECT_EQ(b.out[1], "ok 10.9.0.7");
	EXPECT_EQ(b.out[2].rfind("stats node=b generation=", 0), 0u) << b.out[2];
	// gwpool stats: the blocks with their owners and lease counts, then the summary.
	ToolRun blocks = tool({"stats", "--store", uri, "--pool", "p"}, "");
	EXPECT_EQ(blocks.out.at(0), "block p 0 owner - leases 2 state free");
}

TEST(PgTool, BadArgumentsExit2AndARefusedStoreExits3)
{
	std::string uri = test_server->fresh_database();
	struct Case {
		std::vector<std::string> args;
		int status;
		const char *says;
	} cases[] = {
	        {{}, 2, "no command"},
	        {{"shell"}, 2, "PREFIX missing"},
	        {{"stats", "--store", uri, "--node", "a"}, 2, "takes only --store and --pool"},
	        {{"shell", "--store", uri, "--node", "a", "--pool", "p", "--block", "26", "--ttl",
	          "5", "--durability", "group", "10.0.0.0/24"},
	         2,
	         "unknown option --durability"},
	        {{"shell", "--store", uri}, 2, "shell needs --node"},
	        {{"shell", "--store", uri, "--node", "a", "--pool", "p", "--block", "x", "--ttl",
	          "5", "10.0.0.0/24"},
	         2,
	         "--block takes a prefix length"},
	        {{"shell", "--store", uri, "--node", "a", "--pool", "p", "--block", "24", "--ttl",
	          "0", "10.0.0.0/24"},
	         2,
	         "--ttl takes a number of seconds"},
	        {{"shell", "--store", uri, "--bogus"}, 2, "unknown option --bogus"},
	        {{"frobnicate", "--store", uri}, 2, "unknown command frobnicate"},
	        {{"shell", "--store", uri, "--node", "a", "--pool", "p", "--block", "20", "--ttl",
	          "5", "10.0.0.0/24"},
	         3,
	         "does not cut the prefix"},
	        {{"shell", "--store",
	          "postgresql:///gw?host=/nonexistent-gwlease&connect_timeout=1", "--node", "a",
	          "--pool", "p", "--block", "26", "--ttl", "5", "--connect-timeout", "1",
	          "10.0.0.0/24"},
	         3,
	         "cannot reach the database server"},
	        {{"leases", "--store", uri}, 3, "no lease store of this version"},
	};
	for (const Case &c : cases) {
		ToolRun r = tool(c.args, "");
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_TRUE(r.out.empty());
	}
}

} // namespace
