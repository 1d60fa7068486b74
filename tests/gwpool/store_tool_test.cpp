// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool over a lease store, driven as a user drives it: the shell with
// --store gives the bare pool's answers, keeps its leases across restarts,
// flushes on request; gwpool leases and gwpool stats list what the store
// holds; bad arguments and stores are refused with their reasons.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace
{

const std::string tool = GWPOOL_PATH;

/* Whether text[at...] is a taken time, 2026-01-31T12:00:00.000000Z (27 characters). */
bool is_time_at(const std::string &text, size_t at)
{
	static const std::string form = "dddd-dd-ddTdd:dd:dd.ddddddZ";
	if (at + form.size() > text.size())
		return false;
	for (size_t i = 0; i < form.size(); i++) {
		char c = text[at + i];
		if (form[i] == 'd' ? !(c >= '0' && c <= '9') : c != form[i])
			return false;
	}
	return true;
}

/* Every taken time in text replaced by "T" (their form checked, their value varies). */
std::string without_times(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size();) {
		if (is_time_at(text, i)) {
			out += 'T';
			i += 27;
		} else {
			out += text[i++];
		}
	}
	return out;
}

/* text with every "DIR" replaced by dir. The search goes on after what it put in: a
 * temporary folder's random name may hold "DIR" itself. */
std::string with_dir(std::string text, const std::string &dir)
{
	for (size_t at = 0; (at = text.find("DIR", at)) != std::string::npos; at += dir.size())
		text.replace(at, 3, dir);
	return text;
}

/* A listing's time, 2026-01-31T12:00:00.000000Z, in microseconds since 1970 (UTC); -1 if none. */
int64_t time_us(const std::string &text)
{
	if (!is_time_at(text, 0))
		return -1;
	struct tm tm = {};
	tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
	tm.tm_mon = std::stoi(text.substr(5, 2)) - 1;
	tm.tm_mday = std::stoi(text.substr(8, 2));
	tm.tm_hour = std::stoi(text.substr(11, 2));
	tm.tm_min = std::stoi(text.substr(14, 2));
	tm.tm_sec = std::stoi(text.substr(17, 2));
	return (int64_t)timegm(&tm) * 1000000 + std::stoll(text.substr(20, 6));
}

/* The words of a line. */
std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> w;
	size_t at = 0;
	while (at < line.size()) {
		size_t sp = line.find(' ', at);
		if (sp == std::string::npos)
			sp = line.size();
		w.push_back(line.substr(at, sp - at));
		at = sp + 1;
	}
	return w;
}

void pause_s(double seconds)
{
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

class StoreTool : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		std::string templ =
		        (std::filesystem::temp_directory_path() / "gwpool-store.XXXXXX").string();
		ASSERT_NE(mkdtemp(templ.data()), nullptr);
		dir = templ;
		uri = "sqlite:" + dir + "/leases.db";
	}
	void TearDown() override
	{
		std::filesystem::remove_all(dir);
	}

	// The shell over the store (made when missing) with the pool options given, fed input.
	ProgramResult shell(const std::string &input, std::vector<std::string> extra = {},
	                    std::vector<std::string> pool = {"10.0.0.0/29", "--static",
	                                                     "10.1.0.0/28"})
	{
		std::vector<std::string> args{"shell", "--store", uri, "--pool", "p0", "--create"};
		args.insert(args.end(), pool.begin(), pool.end());
		args.insert(args.end(), extra.begin(), extra.end());
		return run_with_input(tool, args, input);
	}

	std::string leases()
	{
		ProgramResult r = run_program(tool, {"leases", "--store", uri});
		EXPECT_EQ(r.exit_status, 0) << r.err;
		// The taken time varies: checked for its form, then cut out.
		return without_times(r.out);
	}

	std::string dir, uri;
};

// The same commands get the same answers with and without a store (the
// store's retry rule aside, which these scripts do not exercise).
TEST_F(StoreTool, AnswersAsTheBarePool)
{
	const std::vector<std::string> scripts = {
	        "alloc a\nalloc b\nfind 10.0.0.1\nrelease a\nrelease a\nfind 10.0.0.0\nstats\n",
	        "alloc s1 10.1.0.3\nalloc s2 10.1.0.3\nalloc s3 10.9.0.1\nfind 10.1.0.3\n"
	        "release s1 10.1.0.4\nrelease s1 10.1.0.3\nfind 10.1.0.3\n",
	        "alloc a\nalloc b\nalloc c\nalloc d\nalloc e\nalloc f\nalloc g\nalloc h\nalloc i\n"
	        "stats\n",
	        "alloc v6 2001:db8::1\nalloc\nrelease\nfind nonsense\nbogus\n\nquit now\n"
	        "alloc x 1.2.3.4 extra\nrelease nobody\nquit\nalloc after-quit\n",
	};
	for (const std::string &script : scripts) {
		std::filesystem::remove(dir + "/leases.db");
		ProgramResult bare = run_with_input(
		        tool, {"shell", "10.0.0.0/29", "--static", "10.1.0.0/28"}, script);
		ProgramResult stored = shell(script);
		EXPECT_EQ(stored.out, bare.out) << script;
		EXPECT_EQ(stored.exit_status, bare.exit_status) << script << stored.err;
	}
}

TEST_F(StoreTool, LeasesSurviveARestart)
{
	ProgramResult r = shell("alloc a\nalloc b\nalloc s 10.1.0.9\nrelease a\n");
	ASSERT_EQ(r.out, "ok 10.0.0.0\nok 10.0.0.1\nok 10.1.0.9\nok 10.0.0.0\n") << r.err;
	r = shell("find 10.0.0.1\nfind 10.1.0.9\nalloc b\nalloc s 10.1.0.2\nalloc s 10.1.0.9\n"
	          "alloc n\nalloc s2 10.1.0.9\n");
	EXPECT_EQ(r.out, "found 10.0.0.1 b\nfound 10.1.0.9 s\n"
	                 "ok 10.0.0.1\n" // a retry: the lease held
	                 "ok 10.1.0.9\n" // whatever it names
	                 "ok 10.1.0.9\n"
	                 "ok 10.0.0.0\n" // a new owner: a free member
	                 "refused 204 IP address allready in use\n")
	        << r.err;
	EXPECT_EQ(leases(), "p0 10.0.0.0 n dynamic T 5\n"
	                    "p0 10.0.0.1 b dynamic T 2\n"
	                    "p0 10.1.0.9 s static T 3\n");
}

// Group commit: flush says how many changes it made durable; a shell killed
// keeps what it flushed and loses the rest.
TEST_F(StoreTool, FlushAndKill)
{
	ProgramResult r = shell("flush\nalloc a\nflush\n", {"--durability", "sync"});
	EXPECT_EQ(r.out, "ok 0\nok 10.0.0.0\nok 0\n") << "synchronous: nothing pending";
	{
		Session s(tool, {"shell", "--store", uri, "--pool", "p0", "--durability", "group",
		                 "--line-buffered", "10.0.0.0/29"});
		s.send("alloc b\n");
		EXPECT_EQ(s.answer(), "ok 10.0.0.1");
		s.send("release a\n");
		EXPECT_EQ(s.answer(), "ok 10.0.0.0");
		s.send("flush\n");
		EXPECT_EQ(s.answer(), "ok 2");
		s.send("flush extra\n");
		EXPECT_EQ(s.answer(), "error usage: flush");
		s.send("alloc c\n");
		EXPECT_EQ(s.answer(), "ok 10.0.0.2");
		// Another process reads while the shell runs: the flushed state.
		EXPECT_EQ(leases(), "p0 10.0.0.1 b dynamic T 2\n");
		// The Session's end kills nothing; the store is closed at the end
		// of input, which flushes: shown by the next listing.
		EXPECT_EQ(s.finish(), 0);
	}
	EXPECT_EQ(leases(), "p0 10.0.0.1 b dynamic T 2\np0 10.0.0.2 c dynamic T 4\n");

	// Killed: the unflushed change is lost, the flushed ones stay.
	int to[2], from[2];
	ASSERT_EQ(pipe(to), 0);
	ASSERT_EQ(pipe(from), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(to[0], 0);
		dup2(from[1], 1);
		close(to[1]);
		close(from[0]);
		execl(tool.c_str(), tool.c_str(), "shell", "--store", uri.c_str(), "--pool", "p0",
		      "--durability", "group", "--line-buffered", "10.0.0.0/29", (char *)nullptr);
		_exit(127);
	}
	close(to[0]);
	close(from[1]);
	std::string cmds = "release b\nflush\nalloc d\n";
	ASSERT_EQ(write(to[1], cmds.data(), cmds.size()), (ssize_t)cmds.size());
	std::string got;
	char buf[256];
	while (std::count(got.begin(), got.end(), '\n') < 3) {
		ssize_t n = read(from[0], buf, sizeof(buf));
		ASSERT_GT(n, 0);
		got.append(buf, (size_t)n);
	}
	EXPECT_EQ(got, "ok 10.0.0.1\nok 1\nok 10.0.0.0\n");
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	close(to[1]);
	close(from[0]);
	EXPECT_EQ(leases(), "p0 10.0.0.2 c dynamic T 4\n");
}

TEST_F(StoreTool, ListingsAndStats)
{
	ASSERT_EQ(shell("alloc a\nalloc s 10.1.0.9\n").exit_status, 0);
	ProgramResult r = run_with_input(
	        tool, {"shell", "--store", uri, "--pool", "v6", "2001:db8::/60"}, "alloc u\n");
	ASSERT_EQ(r.out, "ok 2001:db8::/64\n") << r.err;
	EXPECT_EQ(leases(), "p0 10.0.0.0 a dynamic T 1\np0 10.1.0.9 s static T 2\n"
	                    "v6 2001:db8::/64 u dynamic T 3\n");
	r = run_program(tool, {"leases", "--store", uri, "--pool", "v6"});
	EXPECT_EQ(r.out.substr(0, r.out.find(' ', 3)), "v6 2001:db8::/64");
	r = run_program(tool, {"stats", "--store", uri});
	EXPECT_EQ(without_times(r.out),
	          "store " + uri +
	                  " pools=2 leases=3\n"
	                  "pool p0 family=4 leases=2 dynamic=1 static=1 oldest=T newest=T "
	                  "config=10.0.0.0/29 static=10.1.0.0/28 flags=0 blacklist=-\n"
	                  "pool v6 family=6 leases=1 dynamic=1 static=0 oldest=T newest=T "
	                  "config=2001:db8::/60 static=- flags=0 blacklist=-\n");
	EXPECT_EQ(r.exit_status, 0);
}

// A configuration that can no longer hold a lease: listed on standard
// error, kept (the address held back) or dropped.
TEST_F(StoreTool, UnrestorableLeasesReported)
{
	ASSERT_EQ(shell("alloc a\nalloc b\n").exit_status, 0);
	ProgramResult r = shell("alloc c\nalloc d\nalloc e\nalloc f\nalloc g\nalloc h\nalloc i\n",
	                        {"--blacklist", "10.0.0.1"});
	EXPECT_NE(r.err.find("gwpool: 1 lease the configuration cannot hold, kept"),
	          std::string::npos)
	        << r.err;
	EXPECT_NE(r.err.find("gwpool: lease of b on 10.0.0.1 not restored"), std::string::npos);
	EXPECT_EQ(r.out.find("ok 10.0.0.1\n"), std::string::npos) << "kept address handed out";
	EXPECT_NE(leases().find("p0 10.0.0.1 b"), std::string::npos);
	r = shell("", {"--blacklist", "10.0.0.1", "--drop-unrestorable"});
	EXPECT_NE(r.err.find("dropped"), std::string::npos) << r.err;
	EXPECT_EQ(leases().find("p0 10.0.0.1 b"), std::string::npos) << "dropped lease stays";
}

struct BadCase {
	const char *name;
	std::vector<std::string> args;
	int status;
	const char *err; // a part of standard error
};

void PrintTo(const BadCase &c, std::ostream *os)
{
	*os << c.name;
}

class StoreToolBad : public StoreTool, public ::testing::WithParamInterface<BadCase>
{
};

// Bad arguments exit 2 with the usage; a store or pool refused exits 1
// with its reason; none of them creates or changes a store.
TEST_P(StoreToolBad, Refused)
{
	const BadCase &c = GetParam();
	std::vector<std::string> args;
	for (const std::string &a : c.args)
		args.push_back(with_dir(a, dir));
	ProgramResult r = run_with_input(tool, args, "alloc a\n");
	EXPECT_EQ(r.exit_status, c.status) << r.err;
	EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
	EXPECT_EQ(r.out, "");
	if (c.status == 2) {
		EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
	}
	EXPECT_FALSE(std::filesystem::exists(dir + "/leases.db")) << "a refusal created the store";
}

INSTANTIATE_TEST_SUITE_P(
        Table, StoreToolBad,
        ::testing::Values(
                BadCase{"store_without_pool",
                        {"shell", "--store", "sqlite:DIR/leases.db", "10.0.0.0/29"},
                        2,
                        "--store needs --pool NAME"},
                BadCase{"pool_without_store",
                        {"shell", "--pool", "p0", "10.0.0.0/29"},
                        2,
                        "--pool needs --store"},
                BadCase{"durability_without_store",
                        {"shell", "--durability", "group", "10.0.0.0/29"},
                        2,
                        "need --store"},
                BadCase{"bad_durability",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--durability",
                         "fast", "10.0.0.0/29"},
                        2,
                        "--durability is sync or group"},
                BadCase{"bad_interval",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0",
                         "--flush-interval", "-5", "10.0.0.0/29"},
                        2,
                        "--flush-interval takes milliseconds"},
                BadCase{"unknown_scheme",
                        {"shell", "--store", "mysql://x/y", "--pool", "p0", "10.0.0.0/29"},
                        2,
                        "Unknown store URI scheme"},
                // postgresql:// is the multi-node mode, which needs its node options.
                BadCase{"pg_without_node",
                        {"shell", "--store", "postgresql://localhost/x", "--pool", "p0",
                         "10.0.0.0/29"},
                        2,
                        "shell needs --node, --pool, --block, --ttl"},
                BadCase{"unwritable_path",
                        {"shell", "--store", "sqlite:DIR/no/such/dir/leases.db", "--pool", "p0",
                         "--create", "10.0.0.0/29"},
                        3,
                        "Store cannot be opened"},
                BadCase{"bad_pool_name",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "", "10.0.0.0/29"},
                        2,
                        "--store needs --pool NAME"},
                BadCase{"pool_refused",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "10.0.0.0/1"},
                        1,
                        "pool refused: Dynamic prefix too short for a pool"},
                BadCase{"mixed_families",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "10.0.0.0/29",
                         "--static", "2001:db8::/120"},
                        1,
                        "holds one address family"},
                BadCase{"leases_without_store", {"leases"}, 2, "--store URI missing"},
                BadCase{"leases_missing_file",
                        {"leases", "--store", "sqlite:DIR/leases.db"},
                        3,
                        "No such file"},
                // The lifetimes need a store, and stay within its ranges.
                BadCase{"lifetime_without_store",
                        {"shell", "--lifetime", "60", "10.0.0.0/29"},
                        2,
                        "gwpool: --lifetime and --hold-down need --store\n"},
                BadCase{"hold_down_without_store",
                        {"shell", "--hold-down", "0", "10.0.0.0/29"},
                        2,
                        "gwpool: --lifetime and --hold-down need --store\n"},
                BadCase{"lifetime_zero",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--lifetime", "0", "10.0.0.0/29"},
                        2,
                        "gwpool: --lifetime takes a number of seconds (1 to 31536000), not 0\n"},
                BadCase{"lifetime_past_a_year",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--lifetime", "31536001", "10.0.0.0/29"},
                        2,
                        "gwpool: --lifetime takes a number of seconds (1 to 31536000), not "
                        "31536001\n"},
                BadCase{"lifetime_negative",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--lifetime=-5", "10.0.0.0/29"},
                        2,
                        "gwpool: --lifetime takes a number of seconds (1 to 31536000), not -5\n"},
                BadCase{"lifetime_overflow",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--lifetime", "18446744073709551617", "10.0.0.0/29"},
                        2,
                        "gwpool: --lifetime takes a number of seconds (1 to 31536000), not "
                        "18446744073709551617\n"},
                BadCase{"lifetime_garbage",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--lifetime", "1h", "10.0.0.0/29"},
                        2,
                        "gwpool: --lifetime takes a number of seconds (1 to 31536000), not 1h\n"},
                BadCase{"lifetime_fraction",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--lifetime", "1.5", "10.0.0.0/29"},
                        2,
                        "gwpool: --lifetime takes a number of seconds (1 to 31536000), not 1.5\n"},
                BadCase{"lifetime_missing",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "10.0.0.0/29", "--lifetime"},
                        2,
                        "gwpool: --lifetime needs SECONDS\n"},
                BadCase{"lifetime_twice",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--lifetime", "5", "--lifetime", "6", "10.0.0.0/29"},
                        2,
                        "gwpool: --lifetime given twice\n"},
                BadCase{"hold_down_past_a_day",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--hold-down", "86401", "10.0.0.0/29"},
                        2,
                        "gwpool: --hold-down takes a number of seconds (0 to 86400), not 86401\n"},
                BadCase{"hold_down_negative",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--hold-down", "-1", "10.0.0.0/29"},
                        2,
                        "gwpool: --hold-down takes a number of seconds (0 to 86400), not -1\n"},
                BadCase{"hold_down_garbage",
                        {"shell", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--create",
                         "--hold-down", "", "10.0.0.0/29"},
                        2,
                        "gwpool: --hold-down takes a number of seconds (0 to 86400), not \n"},
                // On PostgreSQL the same checks, before any connection is tried.
                BadCase{"pg_lifetime_zero",
                        {"shell", "--store", "postgresql://localhost/x", "--node", "n1", "--pool",
                         "p0", "--block", "26", "--ttl", "30", "--lifetime", "0", "10.0.0.0/24"},
                        2,
                        "gwpool: --lifetime takes a number of seconds (1 to 31536000), not 0\n"},
                BadCase{"pg_hold_down_past_a_day",
                        {"shell", "--store", "postgresql://localhost/x", "--node", "n1", "--pool",
                         "p0", "--block", "26", "--ttl", "30", "--hold-down", "99999",
                         "10.0.0.0/24"},
                        2,
                        "gwpool: --hold-down takes a number of seconds (0 to 86400), not 99999\n"},
                BadCase{"pg_lifetime_in_a_listing",
                        {"leases", "--store", "postgresql://localhost/x", "--lifetime", "5"},
                        2,
                        "gwpool: leases takes only --store and --pool (and --password-file)\n"},
                BadCase{"stats_with_pool",
                        {"stats", "--store", "sqlite:DIR/leases.db", "--pool", "p0"},
                        2,
                        "unexpected argument --pool"}),
        [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

TEST_F(StoreTool, OtherFamilyAndLongOwner)
{
	ASSERT_EQ(shell("alloc a\n").exit_status, 0);
	ProgramResult r = shell("alloc b\n", {}, {"2001:db8::/60"});
	EXPECT_EQ(r.exit_status, 3);
	EXPECT_NE(r.err.find("Pool of the other address family"), std::string::npos) << r.err;
	std::string longest(128, 'o'), too_long(129, 'o');
	r = shell("alloc " + longest + "\nalloc " + too_long + "\nrelease " + too_long + "\n");
	EXPECT_EQ(r.out, "ok 10.0.0.1\nerror owner longer than 128 bytes\n"
	                 "error owner longer than 128 bytes\n");
	// A pool name at the store's limit is served and listed; one byte more is
	// refused before the store is touched (the table of bad lines).
	std::string name(64, 'n');
	r = run_with_input(tool, {"shell", "--store", uri, "--pool", name, "10.2.0.0/30"},
	                   "alloc " + longest + "\nrelease " + longest + "\nalloc c\n");
	EXPECT_EQ(r.out, "ok 10.2.0.0\nok 10.2.0.0\nok 10.2.0.1\n") << r.err;
	EXPECT_EQ(r.exit_status, 0);
	r = run_program(tool, {"leases", "--store", uri, "--pool", name});
	EXPECT_EQ(without_times(r.out), name + " 10.2.0.1 c dynamic T 5\n");
}

// Making a store is asked for: without --create a missing path, or an empty
// file (a store truncated), is refused with the store's status and stays as
// it was; with it, a store is made there. An existing store opens either way.
struct CreateCase {
	const char *name;
	const char *before; // "none", "empty" (0 bytes), "truncated" (a store cut to 0), "store"
	bool create;
	int status;
	std::string out;
	std::string err; // DIR for the folder
};

void PrintTo(const CreateCase &c, std::ostream *os)
{
	*os << c.name;
}

class StoreToolCreate : public StoreTool, public ::testing::WithParamInterface<CreateCase>
{
};

TEST_P(StoreToolCreate, OnlyWhenAsked)
{
	const CreateCase &c = GetParam();
	const std::string path = dir + "/leases.db";
	const std::string before = c.before;
	if (before == "store" || before == "truncated") {
		ASSERT_EQ(shell("alloc a\n").out, "ok 10.0.0.0\n");
	}
	if (before == "empty" || before == "truncated") {
		std::ofstream(path, std::ios::trunc).close();
		std::filesystem::remove(path + "-wal");
		std::filesystem::remove(path + "-shm");
	}
	std::vector<std::string> args{"shell", "--store", uri, "--pool", "p0", "10.0.0.0/29"};
	if (c.create)
		args.push_back("--create");
	ProgramResult r = run_with_input(tool, args, "alloc b\nfind 10.0.0.0\n");
	EXPECT_EQ(r.exit_status, c.status) << r.err;
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, with_dir(c.err, dir));
	if (c.status != 0) {
		// Refused: nothing made, nothing changed.
		EXPECT_EQ(std::filesystem::exists(path), before != "none");
		if (before != "none") {
			EXPECT_EQ(std::filesystem::file_size(path), 0u);
		}
		EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
	} else {
		EXPECT_EQ(leases(),
		          before == "store"
		                  ? "p0 10.0.0.0 a dynamic T 1\np0 10.0.0.1 b dynamic T 2\n"
		                  : "p0 10.0.0.0 b dynamic T 1\n");
	}
}

INSTANTIATE_TEST_SUITE_P(
        Table, StoreToolCreate,
        ::testing::Values(
                CreateCase{"missing_refused", "none", false, 3, "",
                           "gwpool: store sqlite:DIR/leases.db: no such file, not a lease store; "
                           "--create makes a new store\n"},
                CreateCase{"empty_refused", "empty", false, 3, "",
                           "gwpool: store sqlite:DIR/leases.db: an empty file, not a lease "
                           "store; --create makes a new store\n"},
                CreateCase{"truncated_refused", "truncated", false, 3, "",
                           "gwpool: store sqlite:DIR/leases.db: an empty file, not a lease "
                           "store; --create makes a new store\n"},
                CreateCase{"missing_created", "none", true, 0, "ok 10.0.0.0\nfound 10.0.0.0 b\n",
                           ""},
                CreateCase{"empty_created", "empty", true, 0, "ok 10.0.0.0\nfound 10.0.0.0 b\n",
                           ""},
                CreateCase{"store_opened", "store", false, 0, "ok 10.0.0.1\nfound 10.0.0.0 a\n",
                           ""},
                CreateCase{"store_opened_with_create", "store", true, 0,
                           "ok 10.0.0.1\nfound 10.0.0.0 a\n", ""}),
        [](const ::testing::TestParamInfo<CreateCase> &i) { return std::string(i.param.name); });

// A storage fault during a session, injected below SQLite (io_fault.c through
// LD_PRELOAD): the change it hits is refused, so is every later one, and the
// session ends with the store's status 3, not 0, though every line was
// answered. What was acknowledged before the fault is there after it, and
// nothing else.
struct FaultCase {
	const char *name;
	const char *calls; // "write" or "sync"
	const char *errno_name;
	const char *durability;
	// Whether the change the fault hit may be found afterwards: a failed
	// sync may leave its write on disk, which the store's promise allows.
	bool hit_may_stay;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
	*os << c.name;
}

class StoreToolFault : public StoreTool, public ::testing::WithParamInterface<FaultCase>
{
      protected:
	// The shell over the store with the fault's environment: the fault holds
	// once the file arm exists. The test's own environment is put back after.
	std::unique_ptr<Session> faulty_shell(const FaultCase &c, const std::string &arm)
	{
		const char *asan = getenv("ASAN_OPTIONS");
		// A sanitized gwpool would refuse a library loaded before its runtime.
		std::string asan_options =
		        (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
		const std::vector<std::pair<const char *, std::string>> env = {
		        {"LD_PRELOAD", IO_FAULT_PATH}, {"IOFAULT_PATH", dir + "/leases.db"},
		        {"IOFAULT_CALLS", c.calls},    {"IOFAULT_ERRNO", c.errno_name},
		        {"IOFAULT_ARM", arm},          {"ASAN_OPTIONS", asan_options}};
		struct was {
			const char *name;
			bool set;
			std::string value;
		};
		std::vector<was> saved;
		for (const auto &[name, value] : env) {
			const char *v = getenv(name);
			saved.push_back({name, v != nullptr, v ? v : ""});
			setenv(name, value.c_str(), 1);
		}
		auto s = std::make_unique<Session>(
		        tool, std::vector<std::string>{"shell", "--store", uri, "--pool", "p0",
		                                       "--durability", c.durability,
		                                       "--line-buffered", "10.0.0.0/29"});
		for (const was &w : saved) {
			if (w.set)
				setenv(w.name, w.value.c_str(), 1);
			else
				unsetenv(w.name);
		}
		return s;
	}
};

TEST_P(StoreToolFault, ASessionWhoseStoreFailedExits3)
{
	const FaultCase &c = GetParam();
	const bool group = std::string(c.durability) == "group";
	ASSERT_EQ(
	        run_with_input(tool,
	                       {"shell", "--store", uri, "--pool", "p0", "--create", "10.0.0.0/29"},
	                       "alloc a\n")
	                .out,
	        "ok 10.0.0.0\n");
	const std::string arm = dir + "/arm";
	auto s = faulty_shell(c, arm);
	s->send("alloc b\n");
	ASSERT_EQ(s->answer(), "ok 10.0.0.1");
	if (group) {
		s->send("flush\n");
		ASSERT_EQ(s->answer(), "ok 1");
	}
	std::ofstream(arm).close();
	// The change the fault hits: in sync mode the alloc itself, in group
	// mode the flush that was to make it durable.
	s->send("alloc c\n");
	if (group) {
		EXPECT_EQ(s->answer(), "ok 10.0.0.2");
		s->send("flush\n");
	}
	EXPECT_EQ(s->answer().rfind("refused -1 Storage failure: ", 0), 0u);
	// The store is failed from then on: every change refused, with its cause.
	s->send("alloc d\n");
	EXPECT_EQ(s->answer().rfind("refused -1 Store failed earlier: ", 0), 0u);
	std::filesystem::remove(arm);
	s->send("quit\n");
	EXPECT_EQ(s->answer(), "bye");
	EXPECT_EQ(s->finish(), 3);

	// Reopened without the fault: a and b, acknowledged before it, and at
	// most the change it hit.
	std::string held = leases();
	const std::string before = "p0 10.0.0.0 a dynamic T 1\np0 10.0.0.1 b dynamic T 2\n";
	if (c.hit_may_stay && held != before) {
		EXPECT_EQ(held, before + "p0 10.0.0.2 c dynamic T 3\n");
	} else {
		EXPECT_EQ(held, before);
	}
	// And the store serves again, from what is durable.
	ProgramResult r = run_with_input(
	        tool, {"shell", "--store", uri, "--pool", "p0", "10.0.0.0/29"}, "alloc b\n");
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "ok 10.0.0.1\n");
}

INSTANTIATE_TEST_SUITE_P(
        Table, StoreToolFault,
        ::testing::Values(FaultCase{"sync_write_EIO", "write", "EIO", "sync", false},
                          FaultCase{"sync_write_ENOSPC", "write", "ENOSPC", "sync", false},
                          FaultCase{"sync_fdatasync_EIO", "sync", "EIO", "sync", true},
                          FaultCase{"group_write_EIO", "write", "EIO", "group", false},
                          FaultCase{"group_fdatasync_EIO", "sync", "EIO", "group", true}),
        [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// Another shell holds the store (a real second writer, its lock taken): a
// second is refused with the store's status 3 and changes nothing; the
// listings, which only read, go on (status 0), and fail with 4 when their
// output cannot be written.
TEST_F(StoreTool, AStoreHeldOrAListingUnwritten)
{
	ASSERT_EQ(shell("alloc a\n").out, "ok 10.0.0.0\n");
	Session holder(tool,
	               {"shell", "--store", uri, "--pool", "p0", "--line-buffered", "10.0.0.0/29"});
	holder.send("alloc b\n");
	ASSERT_EQ(holder.answer(), "ok 10.0.0.1");
	ProgramResult r = shell("alloc c\n");
	EXPECT_EQ(r.exit_status, 3);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err.rfind("gwpool: store " + uri + ": Store or pool in use: ", 0), 0u) << r.err;
	EXPECT_EQ(leases(), "p0 10.0.0.0 a dynamic T 1\np0 10.0.0.1 b dynamic T 2\n");
	for (const char *cmd : {"leases", "stats"}) {
		SCOPED_TRACE(cmd);
		r = run_program("/bin/sh",
		                {"-c", "exec \"$0\" \"$@\" >/dev/full", tool, cmd, "--store", uri});
		EXPECT_EQ(r.exit_status, 4);
		EXPECT_EQ(r.err, "gwpool: cannot write the output: No space left on device\n");
	}
	holder.send("quit\n");
	EXPECT_EQ(holder.answer(), "bye");
	EXPECT_EQ(holder.finish(), 0);
}

// Leases with a lifetime, in real time: the shell's tick reclaims an expired
// lease while it waits for a line, so that another process's listing no
// longer shows it, without a line sent; a half line sent before the wait is
// kept and answered whole after it.
TEST_F(StoreTool, ExpiredLeasesGoWhileTheShellWaitsForALine)
{
	Session s(tool, {"shell", "--store", uri, "--pool", "p0", "--create", "--lifetime", "1",
	                 "--line-buffered", "10.0.0.0/29"});
	s.send("alloc a\n");
	ASSERT_EQ(s.answer(), "ok 10.0.0.0");
	EXPECT_EQ(leases(), "p0 10.0.0.0 a dynamic T 1 expires T\n");
	s.send("find 10.0");
	pause_s(3);
	// Reclaimed by the shell, which no line reached meanwhile.
	EXPECT_EQ(leases(), "");
	s.send(".0.0\n");
	EXPECT_EQ(s.answer(), "none");
	s.send("alloc b\nalloc a\n");
	EXPECT_EQ(s.answer(), "ok 10.0.0.1");
	EXPECT_EQ(s.answer(), "ok 10.0.0.2") << "the expired lease was given back to its owner";
	s.send("quit\n");
	EXPECT_EQ(s.answer(), "bye");
	EXPECT_EQ(s.finish(), 0);
}

// renew extends a lease by the lifetime from now: a renewed lease outlives
// one taken with it; a lease expired, an owner holding none, an address
// held down are refused as release refuses them. The lease's end in the
// listing is its taken time plus the lifetime, then the renewal's plus it.
TEST_F(StoreTool, RenewExtendsALeaseByTheLifetime)
{
	Session s(tool, {"shell", "--store", uri, "--pool", "p0", "--create", "--lifetime", "3",
	                 "--hold-down", "60", "--line-buffered", "10.0.0.0/29"});
	s.send("alloc a\nalloc b\nalloc c\nrelease c\n");
	ASSERT_EQ(s.answer(), "ok 10.0.0.0");
	ASSERT_EQ(s.answer(), "ok 10.0.0.1");
	ASSERT_EQ(s.answer(), "ok 10.0.0.2");
	ASSERT_EQ(s.answer(), "ok 10.0.0.2");
	ProgramResult before = run_program(tool, {"leases", "--store", uri});
	std::vector<std::string> a0 = words(split_lines(before.out).at(0));
	ASSERT_EQ(a0.size(), 8u) << before.out;
	EXPECT_EQ(a0[6], "expires");
	EXPECT_EQ(time_us(a0[7]) - time_us(a0[4]), 3000000) << before.out;
	pause_s(2);
	s.send("renew a\nrenew nobody\nrenew c\n");
	EXPECT_EQ(s.answer(), "ok 10.0.0.0");
	EXPECT_EQ(s.answer(), "refused -1 Owner holds no address");
	EXPECT_EQ(s.answer(), "refused -1 Owner holds no address") << "a held address renewed";
	ProgramResult after = run_program(tool, {"leases", "--store", uri});
	std::vector<std::string> a1 = words(split_lines(after.out).at(0));
	ASSERT_EQ(a1.size(), 8u) << after.out;
	EXPECT_GE(time_us(a1[7]) - time_us(a0[7]), 1500000) << before.out << after.out;
	EXPECT_LE(time_us(a1[7]) - time_us(a0[7]), 4000000) << before.out << after.out;
	pause_s(2);
	// b's end (3 s) has passed, a's (3 s after the renewal) has not.
	s.send("find 10.0.0.0\nfind 10.0.0.1\nrenew b\n");
	EXPECT_EQ(s.answer(), "found 10.0.0.0 a");
	EXPECT_EQ(s.answer(), "none");
	EXPECT_EQ(s.answer(), "refused -1 Owner holds no address");
	s.send("quit\n");
	EXPECT_EQ(s.answer(), "bye");
	EXPECT_EQ(s.finish(), 0);
	// Without a lifetime renew changes nothing and answers the lease.
	ProgramResult r =
	        run_with_input(tool, {"shell", "--store", uri, "--pool", "q", "10.1.0.0/30"},
	                       "alloc z\nrenew z\n");
	EXPECT_EQ(r.out, "ok 10.1.0.0\nok 10.1.0.0\n") << r.err;
}

// reclaim takes every expired lease at once, past what the tick's slice
// took: the shell's first tick ends one slice (1024) before it reads, the
// command the rest, and a second finds none. (The pool's counters count the
// restore of the 1500 leases at attach and their 1500 reclaims.)
TEST_F(StoreTool, ReclaimTakesWhatTheTickLeft)
{
	std::string allocs;
	for (int i = 0; i < 1500; i++)
		allocs += "alloc o" + std::to_string(i) + "\n";
	ProgramResult r =
	        shell(allocs, {"--lifetime", "1", "--durability", "group"}, {"10.0.0.0/20"});
	ASSERT_EQ(r.exit_status, 0) << r.err;
	ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1500);
	pause_s(2);
	r = shell("reclaim\nreclaim\nreclaim now\nstats\n", {"--lifetime", "1"}, {"10.0.0.0/20"});
	EXPECT_EQ(r.out, "ok 476\nok 0\nerror usage: reclaim\n"
	                 "stats dynamic_members=4096 static_members=0 dynamic_in_use=0 "
	                 "static_in_use=0 dynamic_peak=1500 static_peak=0 allocations=1500 "
	                 "releases=1500 "
	                 "release_failures=0 refused=0 service_not_supported=0 system_failure=0 "
	                 "all_dynamic_addresses_occupied=0 unknown_pdp_address_or_type=0 held=0 "
	                 "expired=0 renewed=0 reclaimed=1500\n")
	        << r.err;
	const std::string left = leases();
	EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 0) << "leases left";
}

// A hold-down keeps a released address from every other owner (a full pool
// refuses them rather than hand it out), across a restart, and gives it
// back to its owner; the listings show the hold and count it.
TEST_F(StoreTool, HoldDownKeepsTheAddressForItsOwner)
{
	const std::vector<std::string> opts = {"--lifetime", "60", "--hold-down", "30"};
	ProgramResult r = shell("alloc a\nrelease a\nalloc b\nalloc c\nalloc d\nalloc e\n"
	                        "alloc f 10.0.0.0\nfind 10.0.0.0\n",
	                        opts, {"10.0.0.0/30"});
	EXPECT_EQ(r.out, "ok 10.0.0.0\nok 10.0.0.0\nok 10.0.0.1\nok 10.0.0.2\nok 10.0.0.3\n"
	                 "refused 211 No more IP addresses available\n"
	                 "refused 211 No more IP addresses available\nnone\n")
	        << r.err;
	ProgramResult list = run_program(tool, {"leases", "--store", uri});
	EXPECT_EQ(without_times(list.out), "p0 10.0.0.0 a dynamic T 2 held until T\n"
	                                   "p0 10.0.0.1 b dynamic T 3 expires T\n"
	                                   "p0 10.0.0.2 c dynamic T 4 expires T\n"
	                                   "p0 10.0.0.3 d dynamic T 5 expires T\n");
	std::vector<std::string> held = words(split_lines(list.out).at(0));
	ASSERT_EQ(held.size(), 9u);
	/* Held for 30 s from the release, which came after the lease was taken. */
	EXPECT_GE(time_us(held[8]) - time_us(held[4]), 30000000) << list.out;
	EXPECT_LE(time_us(held[8]) - time_us(held[4]), 35000000) << list.out;
	r = run_program(tool, {"stats", "--store", uri});
	EXPECT_EQ(without_times(r.out),
	          "store " + uri +
	                  " pools=1 leases=3\n"
	                  "pool p0 family=4 leases=3 dynamic=3 static=0 oldest=T newest=T held=1 "
	                  "expired=0 config=10.0.0.0/30 static=- flags=0 blacklist=- lifetime=60 "
	                  "hold_down=30\n");
	r = run_program(tool, {"leases", "--store", uri, "--json"});
	EXPECT_NE(r.out.find("\"seq\":2,\"expires\":\"" + held[8] + "\",\"held\":true}"),
	          std::string::npos)
	        << r.out;
	// Restarted: still held, for a alone. The stats answer adds the figures
	// of leases that end: its members in use count the held addresses.
	r = shell("release b\nalloc e\nalloc e\nrenew c\nalloc a\nstats\n", opts, {"10.0.0.0/30"});
	EXPECT_EQ(r.out, "ok 10.0.0.1\nrefused 211 No more IP addresses available\n"
	                 "refused 211 No more IP addresses available\nok 10.0.0.2\nok 10.0.0.0\n"
	                 "stats dynamic_members=4 static_members=0 dynamic_in_use=4 "
	                 "static_in_use=0 dynamic_peak=4 static_peak=0 allocations=4 releases=0 "
	                 "release_failures=0 refused=0 service_not_supported=0 system_failure=0 "
	                 "all_dynamic_addresses_occupied=2 unknown_pdp_address_or_type=0 held=1 "
	                 "expired=0 renewed=1 reclaimed=0\n")
	        << r.err;
}

// Group commit with an interval: the shell's tick flushes the pending
// change while it waits for a line, so another process sees it without a
// further line or flush.
TEST_F(StoreTool, TheFlushIntervalRunsWhileTheShellWaits)
{
	Session s(tool, {"shell", "--store", uri, "--pool", "p0", "--create", "--durability",
	                 "group", "--flush-interval", "200", "--line-buffered", "10.0.0.0/29"});
	s.send("alloc a\n");
	ASSERT_EQ(s.answer(), "ok 10.0.0.0");
	pause_s(1.5);
	EXPECT_EQ(leases(), "p0 10.0.0.0 a dynamic T 1\n");
	s.send("flush\n");
	EXPECT_EQ(s.answer(), "ok 0") << "flushed already";
	s.send("quit\n");
	EXPECT_EQ(s.answer(), "bye");
	EXPECT_EQ(s.finish(), 0);
}

/* The environment of io_fault.c for the programs run while it lives; the test's own put back. */
class fault_env
{
      public:
	fault_env(const std::string &path, const char *calls, const std::string &arm)
	{
		const char *asan = getenv("ASAN_OPTIONS");
		set("LD_PRELOAD", IO_FAULT_PATH);
		set("IOFAULT_PATH", path);
		set("IOFAULT_CALLS", calls);
		set("IOFAULT_ERRNO", "EIO");
		set("IOFAULT_ARM", arm);
		set("ASAN_OPTIONS",
		    (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
	}
	~fault_env()
	{
		for (const auto &[name, was] : saved_)
			if (was.first)
				setenv(name.c_str(), was.second.c_str(), 1);
			else
				unsetenv(name.c_str());
	}

      private:
	void set(const std::string &name, const std::string &value)
	{
		const char *v = getenv(name.c_str());
		saved_.emplace_back(name, std::make_pair(v != nullptr, std::string(v ? v : "")));
		setenv(name.c_str(), value.c_str(), 1);
	}
	std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// reconcile and check --repair whose store fails under them (every sync of
// its file refused with EIO, below SQLite): status 3 with the store's
// reason, nothing written as released or repaired, no lease lost beyond the
// change the failed sync covered; the store repairs once the fault is gone.
TEST_F(StoreTool, ReconcileAndRepairWhoseStoreFailsExit3)
{
	ProgramResult r = shell("alloc a\nalloc b\nalloc c\n", {"--lifetime", "1"});
	ASSERT_EQ(r.out, "ok 10.0.0.0\nok 10.0.0.1\nok 10.0.0.2\n") << r.err;
	const std::string live = dir + "/live", arm = dir + "/arm";
	std::ofstream(live) << "a\n";
	std::ofstream(arm).close();
	{
		fault_env fault(dir + "/leases.db", "sync", arm);
		r = run_program(tool,
		                {"reconcile", "--store", uri, "--pool", "p0", "--live", live});
	}
	EXPECT_EQ(r.exit_status, 3);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err,
	          "gwpool: pool p0 in " + uri + ": Storage failure: committing: disk I/O error\n");
	// A failed sync may leave the change it covered on disk (the first
	// release, of b), never one after it.
	const std::string a = "p0 10.0.0.0 a dynamic T 1 expires T\n",
	                  b = "p0 10.0.0.1 b dynamic T 2 expires T\n",
	                  c = "p0 10.0.0.2 c dynamic T 3 expires T\n";
	const std::string held = leases();
	EXPECT_TRUE(held == a + b + c || held == a + c) << held;
	pause_s(2);
	{
		fault_env fault(dir + "/leases.db", "sync", arm);
		r = run_with_input(tool, {"check", "--store", uri, "--repair"}, "");
	}
	EXPECT_EQ(r.exit_status, 3);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err,
	          "gwpool: check of " + uri + ": Storage failure: committing: disk I/O error\n");
	// Without the fault the repair goes through: every finding an expired lease, reclaimed.
	std::filesystem::remove(arm);
	r = run_with_input(tool, {"check", "--store", uri, "--repair"}, "");
	EXPECT_EQ(r.exit_status, 1) << r.err;
	std::vector<std::string> lines = split_lines(r.out);
	EXPECT_GE(lines.size(), 1u);
	for (const std::string &l : lines)
		EXPECT_EQ(l.rfind("repaired: pool p0: lease of ", 0), 0u) << l;
	EXPECT_EQ(leases(), "");
	r = run_program(tool, {"check", "--store", uri});
	EXPECT_EQ(r.exit_status, 0) << r.out;
}

} // namespace
