// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool's shell on the PostgreSQL store with owners at the limit: 128
// bytes are served through every command that takes an owner, 129 are
// refused with their own answer line and change nothing in the database.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "pg_server.h"
#include "run_program.h"

namespace
{

// gwpool's shell on the store at uri as node "a", fed input.
ProgramResult shell(const std::string &uri, const std::string &input)
{
	char path[] = "/tmp/gwpool-pg-edges.XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
	close(fd);
	ProgramResult r = run_program("/bin/sh", {"-c", "exec \"$0\" \"$@\" <" + std::string(path),
	                                          GWPOOL_PATH, "shell", "--store", uri, "--node",
	                                          "a", "--pool", "p", "--block", "30", "--ttl",
	                                          "30", "10.0.0.0/28"});
	std::remove(path);
	return r;
}

TEST(PgToolEdges, OwnersOf128BytesAreServedAnd129Refused)
{
	ASSERT_NE(test_server, nullptr);
	const std::string uri = test_server->fresh_database();
	const std::string db = uri.substr(std::string("postgresql:///").size(), uri.find('?') - 14);
	const std::string longest = std::string(127, 'o') + "x", too_long = longest + "y";
	ProgramResult r =
	        shell(uri, "alloc " + longest + "\n" + "alloc " + too_long + "\n" + "release " +
	                           too_long + "\n" + "find 10.0.0.0\n" + "alloc " + longest + "\n");
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(split_lines(r.out), (std::vector<std::string>{
	                                      "ok 10.0.0.0",
	                                      "error owner longer than 128 bytes",
	                                      "error owner longer than 128 bytes",
	                                      "found 10.0.0.0 " + longest,
	                                      "ok 10.0.0.0",
	                              }));
	EXPECT_EQ(test_server->sql("SELECT owner, addr FROM gwlease_leases", db),
	          std::vector<std::string>{longest + "|10.0.0.0"});
	r = shell(uri, "release " + longest + "\n");
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(split_lines(r.out), std::vector<std::string>{"ok 10.0.0.0"});
	EXPECT_EQ(test_server->sql("SELECT count(*) FROM gwlease_leases", db),
	          std::vector<std::string>{"0"});
}

} // namespace
