// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool on the PostgreSQL store as a user drives it: command lines in, one answer a line out,
// against a server of the test's own; its arguments and refusals at start.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.h"
#include "pg_store_config.h"
#include "run_program.h"

#ifndef GWPOOL_PATH
#error "GWPOOL_PATH names the gwpool program"
#endif

namespace
{

// Drives the gwpool program through /bin/sh and checks its exit status, its output lines and its
// error text. Both tests go through tool(), which puts the input in a temporary file, runs the
// program to its end and hands back what it printed. Each test takes a fresh database from the
// shared test server, so their leases never mix. Within the first test the order of runs counts:
// one session writes leases, and later runs read them back from the same database.
struct ToolRun {
	std::vector<std::string> out;
	std::string err;
	int status;
};

// Run gwpool with args, input on its standard input.
ToolRun tool(const std::vector<std::string> &args, const std::string &input)
{
	// mkstemp writes the real name over the X characters, so this has to be a writable array, and
	// path is usable only after that call.
	char path[] = "/tmp/gwpool-pg-input.XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	// The stream takes over the descriptor, so the one fclose both flushes the input and closes fd
	// before the program opens the file by name.
	FILE *f = fdopen(fd, "w");
	std::fwrite(input.data(), 1, input.size(), f);
	std::fclose(f);
	// With sh -c, the first argument after the script becomes $0 and the others $@. The quotes
	// keep each argument whole, such as a URI holding an ampersand, and exec makes the exit status
	// that of gwpool and not of a shell around it.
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

// Answers that cannot be written end the session with the status of a
// failed output (4) and its reason, as in the single-node shell: no later
// request is taken, as its answer could not be given either.
TEST(PgTool, AnswersThatCannotBeWrittenExit4)
{
	std::string uri = test_server->fresh_database();
	std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full <<EOF\nalloc a\nEOF",
	                                 GWPOOL_PATH};
	std::vector<std::string> shell = shell_args(uri, "a");
	args.insert(args.end(), shell.begin(), shell.end());
	ProgramResult r = run_program("/bin/sh", args);
	EXPECT_EQ(r.exit_status, 4);
	EXPECT_EQ(r.err, "gwpool: cannot write the answers: No space left on device\n");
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
	        {"alloc", "error usage: alloc OWNER [ADDRESS]"},
	        {"alloc a b c", "error usage: alloc OWNER [ADDRESS]"},
	        {"alloc x 10.0.0.300", "error bad address"},
	        {"find nowhere", "error bad address"},
	        {"dance", "error unknown command"},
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
	ASSERT_EQ(r.out.size(), std::size(cases) + 2) << r.err;
	for (size_t i = 0; i < std::size(cases); i++)
		EXPECT_EQ(r.out[i], cases[i].out) << "input: " << cases[i].in;
	EXPECT_EQ(r.out[std::size(cases)], "error owner longer than 128 bytes");
	EXPECT_EQ(r.out.back(), "bye");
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

// The listing of leases: an owner that could be misread (a space, a newline,
// a backslash, bytes beyond ASCII, a leading 0x) is written in the hex form,
// every other one as it is, so that each line has its five words.
TEST(PgTool, TheLeasesListingWritesOwnersThatCouldBeMisreadInHex)
{
	PgConfig c;
	c.uri = test_server->fresh_database();
	c.prefix = "10.0.0.0/24";
	c.block = 28;
	Store a = open(c);
	ASSERT_TRUE(a);
	const char *owners[] = {"plain", "a b", "x\ny", "0x41", "back\\slash", "\xc3\xa9"};
	for (const char *o : owners) {
		gwcore_pgstore_op op{};
		op.kind = GWCORE_PGSTORE_ALLOC;
		op.owner = o;
		gwcore_pgstore_result r{};
		ASSERT_EQ(gwcore_pgstore_submit(a.get(), &op, &r, 1), 1) << o;
		ASSERT_EQ(r.rc, 0) << o << ": " << r.text;
	}
	ToolRun r = tool({"leases", "--store", c.uri, "--pool", "p"}, "");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, (std::vector<std::string>{
	                         "lease p 10.0.0.0 plain dynamic a",
	                         "lease p 10.0.0.1 0x612062 dynamic a",
	                         "lease p 10.0.0.2 0x780a79 dynamic a",
	                         "lease p 10.0.0.3 0x30783431 dynamic a",
	                         "lease p 10.0.0.4 0x6261636b5c736c617368 dynamic a",
	                         "lease p 10.0.0.5 0xc3a9 dynamic a",
	                         "pool p prefix=10.0.0.0/24 block=/28 blocks=16 blocks_owned=1 "
	                         "leases=6 nodes_live=1",
	                 }));
	ToolRun b = tool({"stats", "--store", c.uri}, "");
	EXPECT_EQ(b.status, 0) << b.err;
	EXPECT_EQ(b.out, (std::vector<std::string>{
	                         "block p 0 owner a leases 6 state live",
	                         "pool p prefix=10.0.0.0/24 block=/28 blocks=16 blocks_owned=1 "
	                         "leases=6 nodes_live=1",
	                 }));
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
	        {{"leases", "--store", uri},
	         3,
	         "no lease store in this database (create it explicitly)"},
	};
	for (const Case &c : cases) {
		ToolRun r = tool(c.args, "");
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_TRUE(r.out.empty());
	}
}

// A prefix with host bits set: the store cuts its blocks from the network,
// and the shell says so on standard error; --strict refuses it (the table of
// bad command lines in tests/gwpool has that).
TEST(PgTool, HostBitsAreWarnedOf)
{
	std::string uri = test_server->fresh_database();
	std::vector<std::string> args = shell_args(uri, "a");
	args.back() = "10.0.0.5/28";
	args[args.size() - 2] = "10.9.0.7/24";
	ToolRun r = tool(args, "alloc a\nalloc s 10.9.0.1\n");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, (std::vector<std::string>{"ok 10.0.0.0", "ok 10.9.0.1"}));
	EXPECT_EQ(r.err,
	          "gwpool: warning: prefix 10.0.0.5/28 has host bits set, which are ignored: "
	          "the pool is the network 10.0.0.0/28\n"
	          "gwpool: warning: static prefix 10.9.0.7/24 has host bits set, which are "
	          "ignored: the pool is the network 10.9.0.0/24\n");
}

// The password of a node's role is libpq's to find: PGPASSFILE, a file named
// by --password-file, passfile= in the URI. One in the URI itself works too,
// but stands in the argument list for every user to read: warned of. Against
// the test's server with password authentication (scram-sha-256) for every
// role but the tests' own.
class PgPassword : public ::testing::Test
{
      protected:
	static void SetUpTestSuite()
	{
		const std::string uri = test_server->uri();
		size_t h = uri.find("host=") + 5;
		dir_ = uri.substr(h, uri.find("/sock", h) - h);
		test_server->sql("SET password_encryption = 'scram-sha-256'; "
		                 "CREATE ROLE node LOGIN SUPERUSER PASSWORD 'n0de-secret'");
		std::ofstream(dir_ + "/data/pg_hba.conf", std::ios::trunc)
		        << "local all gw trust\nlocal all ghost trust\nlocal all all "
		           "scram-sha-256\n";
		test_server->sql("SELECT pg_reload_conf()");
		// The server rereads the file on its signal: wait (bounded) until
		// a connection without a password is refused.
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		for (;;) {
			ProgramResult r = run_program(
			        "/bin/sh", {"-c",
			                    "PGPASSFILE=/nonexistent exec psql -X -w -At -h \"$0\" "
			                    "-U node -d gw -c 'SELECT 1'",
			                    dir_ + "/sock"});
			if (r.exit_status != 0)
				break;
			ASSERT_LT(std::chrono::steady_clock::now(), until)
			        << "the server still lets node in without a password";
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}

	// A password file of libpq's form with secret for node, mode 0600.
	std::string passfile(const std::string &name, const std::string &secret)
	{
		std::string path = dir_ + "/" + name;
		std::ofstream(path, std::ios::trunc) << "*:*:*:node:" << secret << "\n";
		chmod(path.c_str(), 0600);
		return path;
	}

	static std::string dir_;
};

std::string PgPassword::dir_;

struct PasswordCase {
	const char *name;
	const char *uri;        // DB, SOCK and FILE replaced
	const char *pgpassfile; // the secret in PGPASSFILE's file, or "" for none there
	const char *option;     // the secret in --password-file's file, or "" without it
	int status;
	const char *out;  // the first answer line, "" for none
	const char *says; // the store's refusal, the last line of standard error (DIR the
	                  // server's folder); "" for none
	bool warned;      // the first line of standard error is the warning
};

const char warning[] = "gwpool: warning: the password in --store stands in the argument list, "
                       "which every user of this machine can read; give it by PGPASSFILE, a "
                       "service file or --password-file";

TEST_F(PgPassword, FromLibpqsOwnMeansAndWarnedInTheArguments)
{
	const PasswordCase cases[] = {
	        {"PGPASSFILE", "postgresql:///DB?host=SOCK&user=node", "n0de-secret", "", 0,
	         "ok 10.0.0.0", "", false},
	        {"--password-file", "postgresql:///DB?host=SOCK&user=node", "", "n0de-secret", 0,
	         "ok 10.0.0.0", "", false},
	        {"passfile= in the URI", "postgresql:///DB?host=SOCK&user=node&passfile=FILE", "",
	         "", 0, "ok 10.0.0.0", "", false},
	        {"wrong password in PGPASSFILE", "postgresql:///DB?host=SOCK&user=node", "wrong",
	         "", 3, "",
	         "password authentication failed for user \"node\" password retrieved from file "
	         "\"DIR/env-pass\"",
	         false},
	        {"wrong password in --password-file", "postgresql:///DB?host=SOCK&user=node", "",
	         "wrong", 3, "",
	         "password authentication failed for user \"node\" password retrieved from file "
	         "\"DIR/option-pass\"",
	         false},
	        {"no password", "postgresql:///DB?host=SOCK&user=node", "", "", 3, "",
	         "no password supplied", false},
	        // The server's own words, not "cannot reach": it answered.
	        {"a role the server does not have", "postgresql:///DB?host=SOCK&user=ghost", "", "",
	         3, "", "role \"ghost\" does not exist", false},
	        {"a database the server does not have",
	         "postgresql:///no_such_db?host=SOCK&user=gw", "", "", 3, "",
	         "database \"no_such_db\" does not exist", false},
	        {"user:secret@ in the URI", "postgresql://node:n0de-secret@/DB?host=SOCK", "", "",
	         0, "ok 10.0.0.0", "", true},
	        {"password= in the URI",
	         "postgresql:///DB?host=SOCK&user=node&password=n0de-secret", "", "", 0,
	         "ok 10.0.0.0", "", true},
	        {"wrong password in the URI", "postgresql://node:wrong@/DB?host=SOCK", "", "", 3,
	         "", "password authentication failed for user \"node\"", true},
	};
	for (const PasswordCase &c : cases) {
		SCOPED_TRACE(c.name);
		std::string uri = test_server->fresh_database();
		std::string db = uri.substr(14, uri.find('?') - 14);
		std::string file = passfile("uri-pass", "n0de-secret");
		std::string u = c.uri;
		for (auto [from, to] : {std::pair<std::string, std::string>{"DB", db},
		                        {"SOCK", dir_ + "/sock"},
		                        {"FILE", file}})
			if (u.find(from) != std::string::npos)
				u.replace(u.find(from), from.size(), to);
		// Without a secret of the case's own there, none is found elsewhere.
		std::string env =
		        *c.pgpassfile ? passfile("env-pass", c.pgpassfile) : "/nonexistent";
		setenv("PGPASSFILE", env.c_str(), 1);
		std::vector<std::string> args = shell_args(u, "a");
		// A refused password ends the wait at once: the bound is only
		// headroom for a slow (sanitized) client's first try.
		args.insert(args.end() - 1, {"--connect-timeout", "5"});
		if (*c.option)
			args.insert(args.end() - 1,
			            {"--password-file", passfile("option-pass", c.option)});
		auto t0 = std::chrono::steady_clock::now();
		ToolRun r = tool(args, "alloc a\n");
		// A refusal the server gave is final: answered at once, not after
		// trying again for the whole connection wait (5 s).
		if (c.status != 0) {
			EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
		}
		unsetenv("PGPASSFILE");
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_EQ(r.out,
		          *c.out ? std::vector<std::string>{c.out} : std::vector<std::string>{});
		std::vector<std::string> err = split_lines(r.err);
		EXPECT_EQ(err.size(), (c.warned ? 1u : 0u) + (*c.says ? 1u : 0u)) << r.err;
		if (err.empty())
			continue; // told above; the next case still runs
		if (c.warned) {
			EXPECT_EQ(err.front(), warning);
		}
		if (*c.says) {
			// libpq adds the file a refused password came from: the one to mend.
			std::string says = c.says;
			if (says.find("DIR") != std::string::npos)
				says.replace(says.find("DIR"), 3, dir_);
			EXPECT_EQ(err.back(), "gwpool: store refused: " + says);
		}
	}
	// The listings take --password-file too.
	std::string uri = test_server->fresh_database();
	ASSERT_EQ(tool(shell_args(uri, "a"), "alloc a\n").out,
	          std::vector<std::string>{"ok 10.0.0.0"});
	std::string db = uri.substr(14, uri.find('?') - 14);
	setenv("PGPASSFILE", "/nonexistent", 1);
	ToolRun r = tool({"leases", "--store",
	                  "postgresql:///" + db + "?host=" + dir_ + "/sock&user=node",
	                  "--password-file", passfile("option-pass", "n0de-secret")},
	                 "");
	unsetenv("PGPASSFILE");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	ASSERT_FALSE(r.out.empty());
	EXPECT_EQ(r.out[0], "lease p 10.0.0.0 a dynamic a");
	// A refused password is the server's refusal there too.
	setenv("PGPASSFILE", "/nonexistent", 1);
	r = tool({"leases", "--store", "postgresql:///" + db + "?host=" + dir_ + "/sock&user=node",
	          "--password-file", passfile("option-pass", "wrong")},
	         "");
	unsetenv("PGPASSFILE");
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.err, "gwpool: store refused: password authentication failed for user \"node\" "
	                 "password retrieved from file \"" +
	                         dir_ + "/option-pass\"\n");
	EXPECT_TRUE(r.out.empty());
	// A file that cannot be read is bad usage, before any connection.
	r = tool({"leases", "--store", uri, "--password-file", dir_ + "/no-such-file"}, "");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(split_lines(r.err).at(0),
	          "gwpool: --password-file " + dir_ + "/no-such-file: No such file or directory");
}

} // namespace
