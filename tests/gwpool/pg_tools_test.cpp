// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool over a PostgreSQL store (a server of the test program's own) with
// leases that end: the node's shell reclaims an expired lease while it waits
// for a line, renew and reclaim answer as on SQLite, the listings show ends
// and holds; reconcile and check through a node, as an operator runs them.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "pg_server.h"
#include "run_program.h"
#include "tool_run.h"

namespace
{

const std::string tool = GWPOOL_PATH;

/* Every listing time (2026-01-31T12:00:00.000000Z) in text replaced by "T". */
std::string without_times(const std::string &text)
{
	static const std::string form = "dddd-dd-ddTdd:dd:dd.ddddddZ";
	std::string out;
	for (size_t i = 0; i < text.size();) {
		bool is_time = i + form.size() <= text.size();
		for (size_t k = 0; is_time && k < form.size(); k++) {
			char c = text[i + k];
			is_time = form[k] == 'd' ? c >= '0' && c <= '9' : c == form[k];
		}
		if (is_time) {
			out += 'T';
			i += form.size();
		} else {
			out += text[i++];
		}
	}
	return out;
}

class PgTools : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		uri = test_server->fresh_database();
		char d[] = "/tmp/gwpool-pgtools.XXXXXX";
		ASSERT_NE(mkdtemp(d), nullptr);
		dir = d;
	}
	void TearDown() override
	{
		std::filesystem::remove_all(dir);
	}

	/* A node's shell of pool p (10.0.0.0/24 in blocks of /26) with extra options. */
	std::vector<std::string> node(const std::string &name, std::vector<std::string> extra = {})
	{
		std::vector<std::string> a{"shell", "--store", uri,  "--node", name, "--pool",
		                           "p",     "--block", "26", "--ttl",  "30"};
		a.insert(a.end(), extra.begin(), extra.end());
		a.push_back("10.0.0.0/24");
		return a;
	}

	std::string leases()
	{
		ProgramResult r = run_program(tool, {"leases", "--store", uri});
		EXPECT_EQ(r.exit_status, 0) << r.err;
		return without_times(r.out);
	}

	std::string write_live(const std::string &content)
	{
		std::string path = dir + "/live";
		std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
		return path;
	}

	std::string uri, dir;
};

// The node's shell with a lifetime of 1 s: the lease it gave is gone from
// the database (another process's listing) 3 s later, though no line
// reached the shell meanwhile; a half line sent before is answered whole.
// renew and reclaim answer as the SQLite shell's; a held address shows as
// held in the listing.
TEST_F(PgTools, ANodeShellEndsLeasesWhileItWaits)
{
	Session s(tool, node("n1", {"--lifetime", "1", "--line-buffered"}));
	s.send("alloc a\n");
	ASSERT_EQ(s.answer(), "ok 10.0.0.0");
	EXPECT_EQ(leases(), "lease p 10.0.0.0 a dynamic n1 expires T\n"
	                    "pool p prefix=10.0.0.0/24 block=/26 blocks=4 blocks_owned=1 leases=1 "
	                    "nodes_live=1 held=0 expired=0 lifetime=1 hold_down=0\n");
	s.send("find 10.0");
	std::this_thread::sleep_for(std::chrono::seconds(3));
	EXPECT_EQ(leases(), "pool p prefix=10.0.0.0/24 block=/26 blocks=4 blocks_owned=1 leases=0 "
	                    "nodes_live=1 held=0 expired=0 lifetime=1 hold_down=0\n");
	s.send(".0.0\n");
	EXPECT_EQ(s.answer(), "none");
	s.send("quit\n");
	EXPECT_EQ(s.answer(), "bye");
	EXPECT_EQ(s.finish(), 0);

	ProgramResult r =
	        run_with_input(tool, node("n1", {"--lifetime", "600", "--hold-down", "60"}),
	                       "alloc b\nrenew b\nrenew zz\nreclaim\nrelease b\nrenew b\n"
	                       "alloc c\nalloc b\nrelease c\nrenew\nreclaim now\nstats\n");
	EXPECT_EQ(r.exit_status, 0) << r.err;
	// The node's block starts afresh (the reclaimed 10.0.0.0 first); the held
	// address goes back to b alone. The stats answer ends with the figures of
	// leases that end (a node's figures are those its store's last tick
	// read, so only their presence is certain here).
	const std::string out = r.out.substr(0, r.out.rfind("stats "));
	EXPECT_EQ(out, "ok 10.0.0.0\nok 10.0.0.0\nrefused -1 Owner holds no address\nok 0\n"
	               "ok 10.0.0.0\nrefused -1 Owner holds no address\nok 10.0.0.1\n"
	               "ok 10.0.0.0\nok 10.0.0.1\nerror usage: renew OWNER\n"
	               "error usage: reclaim\n");
	const size_t at = r.out.rfind(" held=");
	ASSERT_NE(at, std::string::npos) << r.out;
	EXPECT_NE(r.out.rfind(" changes=", at), std::string::npos) << r.out;
	unsigned long long held = 0, expired = 0, renewed = 0, reclaimed = 0;
	char end = 0;
	EXPECT_EQ(std::sscanf(r.out.c_str() + at,
	                      " held=%llu expired=%llu renewed=%llu reclaimed=%llu%c", &held,
	                      &expired, &renewed, &reclaimed, &end),
	          5)
	        << r.out;
	EXPECT_EQ(end, '\n');
	EXPECT_EQ(leases(), "lease p 10.0.0.0 b dynamic n1 expires T\n"
	                    "lease p 10.0.0.1 c dynamic n1 held until T\n"
	                    "pool p prefix=10.0.0.0/24 block=/26 blocks=4 blocks_owned=0 leases=1 "
	                    "nodes_live=0 held=1 expired=0 lifetime=600 hold_down=60\n");
}

// reconcile through a node: the live file read first (a bad one releases
// nothing, status 2), the dry run changing nothing, the run releasing the
// leases of the owners gone; a pool not recorded is the store's refusal.
TEST_F(PgTools, ReconcileThroughANode)
{
	ProgramResult r =
	        run_with_input(tool, node("n1"), "alloc a\nalloc b\nalloc 0x41\nalloc c\n");
	ASSERT_EQ(r.out, "ok 10.0.0.0\nok 10.0.0.1\nok 10.0.0.2\nok 10.0.0.3\n") << r.err;
	const std::string all = "lease p 10.0.0.0 a dynamic n1\nlease p 10.0.0.1 b dynamic n1\n"
	                        "lease p 10.0.0.2 0x30783431 dynamic n1\n"
	                        "lease p 10.0.0.3 c dynamic n1\n"
	                        "pool p prefix=10.0.0.0/24 block=/26 blocks=4 blocks_owned=0 "
	                        "leases=4 nodes_live=0\n";
	ASSERT_EQ(leases(), all);
	std::string bad = write_live("a\nb c\n");
	r = run_program(
	        tool, {"reconcile", "--store", uri, "--node", "n2", "--pool", "p", "--live", bad});
	EXPECT_EQ(r.exit_status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "gwpool: " + bad +
	                         ":2: the byte 0x20 stands only in the hex form of a key (0x and "
	                         "two hex digits a byte); nothing released\n");
	EXPECT_EQ(leases(), all);

	std::string live = write_live("a\n0x41\nc\n");
	r = run_program(tool, {"reconcile", "--store", uri, "--node", "n2", "--pool", "p", "--live",
	                       live, "--dry-run"});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "would release b 10.0.0.1\nwould release 0x30783431 10.0.0.2\n");
	EXPECT_EQ(leases(), all);
	r = run_program(
	        tool, {"reconcile", "--store", uri, "--node", "n2", "--pool", "p", "--live", live});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "released b 10.0.0.1\nreleased 0x30783431 10.0.0.2\n");
	EXPECT_EQ(leases(), "lease p 10.0.0.0 a dynamic n1\nlease p 10.0.0.3 c dynamic n1\n"
	                    "pool p prefix=10.0.0.0/24 block=/26 blocks=4 blocks_owned=0 "
	                    "leases=2 nodes_live=0\n");

	r = run_program(
	        tool, {"reconcile", "--store", uri, "--node", "n2", "--pool", "q", "--live", live});
	EXPECT_EQ(r.exit_status, 3);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "gwpool: store refused: the store records no pool q\n");
}

// check on PostgreSQL: read without a node, repaired through one; an
// expired lease is found and reclaimed (into its hold-down), then the store
// is clean.
TEST_F(PgTools, CheckFindsAndReclaimsExpiredLeases)
{
	ProgramResult r = run_with_input(tool, node("n1", {"--lifetime", "1", "--hold-down", "60"}),
	                                 "alloc a\nalloc b\n");
	ASSERT_EQ(r.out, "ok 10.0.0.0\nok 10.0.0.1\n") << r.err;
	r = run_program(tool, {"check", "--store", uri});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	sleep(2);
	r = run_program(tool, {"check", "--store", uri, "--pool", "p"});
	EXPECT_EQ(r.exit_status, 1) << r.err;
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_EQ(lines.size(), 2u) << r.out;
	EXPECT_EQ(lines[0].rfind("pool p: lease of a on 10.0.0.0 expired at ", 0), 0u) << lines[0];
	EXPECT_EQ(lines[1].rfind("pool p: lease of b on 10.0.0.1 expired at ", 0), 0u) << lines[1];
	r = run_with_input(tool, {"check", "--store", uri, "--repair", "--node", "n2"}, "");
	EXPECT_EQ(r.exit_status, 1) << r.err;
	EXPECT_EQ(r.out, "repaired: " + lines[0] + "\nrepaired: " + lines[1] + "\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(leases(), "lease p 10.0.0.0 a dynamic n1 held until T\n"
	                    "lease p 10.0.0.1 b dynamic n1 held until T\n"
	                    "pool p prefix=10.0.0.0/24 block=/26 blocks=4 blocks_owned=0 leases=0 "
	                    "nodes_live=0 held=2 expired=0 lifetime=1 hold_down=60\n");
	r = run_program(tool, {"check", "--store", uri});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "");
}

/* The server paused (SIGSTOP) while it lives, let go again at its end, also on failure. */
struct paused_server {
	paused_server()
	{
		test_server->pause();
	}
	~paused_server()
	{
		test_server->proceed();
	}
};

// A server that does not answer (paused): reconcile and check give up within
// their bounds with status 3 and release nothing; once it runs again the
// leases are all there.
TEST_F(PgTools, AServerPausedReleasesNothing)
{
	ProgramResult r = run_with_input(tool, node("n1"), "alloc a\nalloc b\n");
	ASSERT_EQ(r.out, "ok 10.0.0.0\nok 10.0.0.1\n") << r.err;
	const std::string before = leases();
	std::string live = write_live("a\n");
	std::vector<std::vector<std::string>> runs = {
	        {"reconcile", "--store", uri, "--node", "n2", "--pool", "p", "--live", live,
	         "--connect-timeout", "1"},
	        {"check", "--store", uri, "--repair", "--node", "n2", "--connect-timeout", "1"},
	        {"check", "--store", uri, "--connect-timeout", "1"}};
	{
		paused_server paused;
		for (const auto &args : runs) {
			SCOPED_TRACE(args[0] + " " + args[3]);
			auto t0 = std::chrono::steady_clock::now();
			r = run_with_input(tool, args, "");
			auto took = std::chrono::steady_clock::now() - t0;
			EXPECT_EQ(r.exit_status, 3) << r.err;
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err.rfind("gwpool: store refused: ", 0), 0u) << r.err;
			// The connection's wait, 1 s, with a generous margin.
			EXPECT_LE(took, std::chrono::seconds(1 + 5));
		}
	}
	EXPECT_EQ(leases(), before);
	r = run_program(
	        tool, {"reconcile", "--store", uri, "--node", "n2", "--pool", "p", "--live", live});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "released b 10.0.0.1\n");
}

} // namespace
