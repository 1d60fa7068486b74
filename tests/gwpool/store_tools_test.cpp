// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool reconcile and gwpool check over a SQLite store, driven as an
// operator drives them: the live file read whole and exactly as the listings
// write owners (a file that does not parse releases nothing), what was
// released or would be, each finding and its repair, the exit statuses.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>
#include "run_program.h"
#include "tool_run.h"

namespace
{

using namespace std::string_literals;

const std::string tool = GWPOOL_PATH;

/* text with every "DIR" replaced by dir (the search goes on after what it put in). */
std::string with_dir(std::string text, const std::string &dir)
{
	for (size_t at = 0; (at = text.find("DIR", at)) != std::string::npos; at += dir.size())
		text.replace(at, 3, dir);
	return text;
}

/* The listing's lines without the taken times and sequence numbers: "POOL ADDRESS OWNER". */
std::string short_listing(const std::string &out)
{
	std::string t;
	for (const std::string &line : split_lines(out)) {
		size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
		t += line.substr(0, c) + "\n";
	}
	return t;
}

class StoreTools : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		std::string templ =
		        (std::filesystem::temp_directory_path() / "gwpool-tools.XXXXXX").string();
		ASSERT_NE(mkdtemp(templ.data()), nullptr);
		dir = templ;
		uri = "sqlite:" + dir + "/leases.db";
	}
	void TearDown() override
	{
		std::filesystem::remove_all(dir);
	}

	/* A store whose pool p0 (10.0.0.0/29) holds a lease for each owner, in order. */
	void make_store(const std::vector<std::string> &owners)
	{
		struct gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.create = 1;
		struct gwcore_lease_store *store = nullptr;
		ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0);
		struct in46_prefix dyn = {};
		dyn.addr.len = 4;
		inet_pton(AF_INET, "10.0.0.0", &dyn.addr.v4);
		dyn.prefixlen = 29;
		struct gwcore_lease_pool_config pc = {};
		pc.size = sizeof(pc);
		pc.name = "p0";
		pc.dyn = &dyn;
		struct gwcore_lease_pool *pool = nullptr;
		ASSERT_EQ(gwcore_lease_attach(store, &pc, &pool), 0);
		for (const std::string &owner : owners) {
			struct in46_addr any = {};
			any.len = 4;
			ASSERT_EQ(gwcore_lease_alloc(pool, owner.data(), owner.size(), &any, 0,
			                             nullptr),
			          0);
		}
		ASSERT_EQ(gwcore_lease_close(store), 0);
	}

	std::string listing()
	{
		ProgramResult r = run_program(tool, {"leases", "--store", uri});
		EXPECT_EQ(r.exit_status, 0) << r.err;
		return short_listing(r.out);
	}

	std::string write_live(const std::string &content)
	{
		std::string path = dir + "/live";
		std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
		return path;
	}

	std::string dir, uri;
};

struct LiveCase {
	const char *name;
	std::string content; /* the live file's bytes; "<none>": no file, "<dir>": a folder */
	std::string err;     /* standard error, DIR for the folder */
};

void PrintTo(const LiveCase &c, std::ostream *os)
{
	*os << c.name;
}

class StoreToolsLive : public StoreTools, public ::testing::WithParamInterface<LiveCase>
{
};

// A live file that cannot be read or does not parse: the error names the
// file and the line, the status is 2, and nothing is released (not even the
// leases of owners that the lines before it left out), dry run or not.
TEST_P(StoreToolsLive, ABadLiveFileReleasesNothing)
{
	const LiveCase &c = GetParam();
	make_store({"a", "b", "c"});
	const std::string before = listing();
	ASSERT_EQ(before, "p0 10.0.0.0 a\np0 10.0.0.1 b\np0 10.0.0.2 c\n");
	std::string path = dir + "/live";
	if (c.content == "<dir>")
		std::filesystem::create_directory(path);
	else if (c.content != "<none>")
		write_live(c.content);
	for (bool dry : {false, true}) {
		SCOPED_TRACE(dry ? "dry run" : "for real");
		std::vector<std::string> args{"reconcile", "--store", uri, "--pool",
		                              "p0",        "--live",  path};
		if (dry)
			args.push_back("--dry-run");
		ProgramResult r = run_program(tool, args);
		EXPECT_EQ(r.exit_status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, with_dir(c.err, dir));
		EXPECT_EQ(listing(), before);
	}
}

const std::string k129(129, 'k');

INSTANTIATE_TEST_SUITE_P(
        Table, StoreToolsLive,
        ::testing::Values(
                LiveCase{"missing", "<none>",
                         "gwpool: --live DIR/live: No such file or directory; nothing released\n"},
                LiveCase{"a_folder", "<dir>",
                         "gwpool: --live DIR/live: Is a directory; nothing released\n"},
                LiveCase{"empty_line", "a\n\nb\n",
                         "gwpool: DIR/live:2: an empty line, not an owner key; nothing "
                         "released\n"},
                LiveCase{"space_in_a_key", "a\nb c\n",
                         "gwpool: DIR/live:2: the byte 0x20 stands only in the hex form of a "
                         "key (0x and two hex digits a byte); nothing released\n"},
                LiveCase{"crlf", "a\r\nb\r\n",
                         "gwpool: DIR/live:1: the byte 0x0d stands only in the hex form of a "
                         "key (0x and two hex digits a byte); nothing released\n"},
                LiveCase{"backslash", "a\nb\nback\\slash\n",
                         "gwpool: DIR/live:3: the byte 0x5c stands only in the hex form of a "
                         "key (0x and two hex digits a byte); nothing released\n"},
                LiveCase{"not_ascii", "\xc3\xa9t\xc3\xa9\n",
                         "gwpool: DIR/live:1: the byte 0xc3 stands only in the hex form of a "
                         "key (0x and two hex digits a byte); nothing released\n"},
                LiveCase{"nul", "a\0b\n"s,
                         "gwpool: DIR/live:1: the byte 0x00 stands only in the hex form of a "
                         "key (0x and two hex digits a byte); nothing released\n"},
                LiveCase{"tab_last_line_unended", "a\nb\tc",
                         "gwpool: DIR/live:2: the byte 0x09 stands only in the hex form of a "
                         "key (0x and two hex digits a byte); nothing released\n"},
                LiveCase{"hex_without_digits", "a\n0x\n",
                         "gwpool: DIR/live:2: the hex form takes two hex digits a byte after "
                         "0x; nothing released\n"},
                LiveCase{"hex_odd", "0x616\n",
                         "gwpool: DIR/live:1: the hex form takes two hex digits a byte after "
                         "0x; nothing released\n"},
                LiveCase{"hex_upper_case", "0x4A\n",
                         "gwpool: DIR/live:1: the hex form takes lower-case hex digits (0-9, "
                         "a-f) after 0x; nothing released\n"},
                LiveCase{"hex_not_hex", "0xzz\n",
                         "gwpool: DIR/live:1: the hex form takes lower-case hex digits (0-9, "
                         "a-f) after 0x; nothing released\n"},
                LiveCase{"key_too_long", "a\n" + k129 + "\n",
                         "gwpool: DIR/live:2: an owner key longer than 128 bytes; nothing "
                         "released\n"},
                LiveCase{"hex_key_too_long", "0x" + std::string(258, 'f') + "\n",
                         "gwpool: DIR/live:1: an owner key longer than 128 bytes; nothing "
                         "released\n"}),
        [](const ::testing::TestParamInfo<LiveCase> &i) { return std::string(i.param.name); });

struct UsageCase {
	const char *name;
	std::vector<std::string> args;
	std::string first_line; /* the first line of standard error */
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
	*os << c.name;
}

class StoreToolsUsage : public StoreTools, public ::testing::WithParamInterface<UsageCase>
{
};

// A command line that is wrong: status 2, what is wrong and the usage, the
// store untouched (none is made).
TEST_P(StoreToolsUsage, Refused)
{
	const UsageCase &c = GetParam();
	std::vector<std::string> args;
	for (const std::string &a : c.args)
		args.push_back(with_dir(a, dir));
	ProgramResult r = run_program(tool, args);
	EXPECT_EQ(r.exit_status, 2) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.first_line);
	EXPECT_NE(r.err.find("\nusage: "), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(dir + "/leases.db"));
}

INSTANTIATE_TEST_SUITE_P(
        Table, StoreToolsUsage,
        ::testing::Values(
                UsageCase{"reconcile_without_store",
                          {"reconcile", "--pool", "p0", "--live", "DIR/live"},
                          "gwpool: --store URI missing\n"},
                UsageCase{"reconcile_without_pool",
                          {"reconcile", "--store", "sqlite:DIR/leases.db", "--live", "DIR/live"},
                          "gwpool: --pool NAME missing\n"},
                UsageCase{"reconcile_without_live",
                          {"reconcile", "--store", "sqlite:DIR/leases.db", "--pool", "p0"},
                          "gwpool: --live FILE missing\n"},
                UsageCase{
                        "reconcile_live_without_file",
                        {"reconcile", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--live"},
                        "gwpool: --live needs a FILE\n"},
                UsageCase{"reconcile_with_repair",
                          {"reconcile", "--store", "sqlite:DIR/leases.db", "--pool", "p0", "--live",
                           "DIR/live", "--repair"},
                          "gwpool: unknown option --repair\n"},
                UsageCase{"reconcile_bad_pool_name",
                          {"reconcile", "--store", "sqlite:DIR/leases.db", "--pool", "p 0",
                           "--live", "DIR/live"},
                          "gwpool: --pool takes a name of 1 to 64 printable characters without "
                          "spaces, not p 0\n"},
                UsageCase{"check_without_store",
                          {"check", "--pool", "p0"},
                          "gwpool: --store URI missing\n"},
                UsageCase{"check_with_dry_run",
                          {"check", "--store", "sqlite:DIR/leases.db", "--dry-run"},
                          "gwpool: unknown option --dry-run\n"},
                UsageCase{"check_with_a_prefix",
                          {"check", "--store", "sqlite:DIR/leases.db", "10.0.0.0/29"},
                          "gwpool: unexpected argument 10.0.0.0/29\n"},
                UsageCase{"pg_reconcile_without_node",
                          {"reconcile", "--store", "postgresql://localhost/x", "--pool", "p0",
                           "--live", "DIR/live"},
                          "gwpool: reconcile needs --node, --pool and --live\n"},
                UsageCase{"pg_reconcile_with_a_prefix",
                          {"reconcile", "--store", "postgresql://localhost/x", "--node", "n1",
                           "--pool", "p0", "--live", "DIR/live", "10.0.0.0/24"},
                          "gwpool: reconcile takes --store, --node, --pool, --live, --dry-run, "
                          "--ttl, --connect-timeout and --password-file\n"},
                UsageCase{"pg_check_repair_without_node",
                          {"check", "--store", "postgresql://localhost/x", "--repair"},
                          "gwpool: check --repair needs --node (a repair changes the store)\n"},
                UsageCase{"pg_check_node_without_repair",
                          {"check", "--store", "postgresql://localhost/x", "--node", "n1"},
                          "gwpool: check takes --node only with --repair\n"},
                UsageCase{"pg_shell_with_live",
                          {"shell", "--store", "postgresql://localhost/x", "--node", "n1", "--pool",
                           "p0", "--block", "26", "--ttl", "30", "--live", "DIR/live",
                           "10.0.0.0/24"},
                          "gwpool: --live, --dry-run and --repair are reconcile's and check's\n"}),
        [](const ::testing::TestParamInfo<UsageCase> &i) { return std::string(i.param.name); });

// A store that is not there, or not a lease store: status 3 with the
// store's reason; nothing is made or changed.
TEST_F(StoreTools, AStoreMissingOrOfAnotherFormat)
{
	std::string live = write_live("a\n");
	const std::string path = dir + "/leases.db";
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"reconcile", "--store", uri, "--pool", "p0", "--live", live},
	      std::vector<std::string>{"check", "--store", uri},
	      std::vector<std::string>{"check", "--store", uri, "--repair"}}) {
		SCOPED_TRACE(args[0] + (args.size() > 3 ? " " + args[3] : ""));
		std::filesystem::remove(path);
		ProgramResult r = run_program(tool, args);
		EXPECT_EQ(r.exit_status, 3);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "gwpool: store " + uri + ": no such file, not a lease store\n");
		EXPECT_FALSE(std::filesystem::exists(path));

		std::ofstream(path) << "not a database, a note of some other program\n";
		r = run_program(tool, args);
		EXPECT_EQ(r.exit_status, 3);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "gwpool: store " + uri + ": Not a lease store, or damaged: " +
		                         path + ": not a lease store: not a SQLite database\n");
		std::ifstream in(path);
		std::string content((std::istreambuf_iterator<char>(in)),
		                    std::istreambuf_iterator<char>());
		EXPECT_EQ(content, "not a database, a note of some other program\n");
	}
}

// Owners are compared byte for byte, each read from the live file as the
// listing writes it: "0x41" in the file is the key "A", not the key "0x41"
// (listed as 0x30783431). The dry run writes what it would release and
// changes nothing; the run releases exactly that, in address order; a second
// run finds nothing more.
TEST_F(StoreTools, ReconcileReleasesTheOwnersGoneByteForByte)
{
	make_store({"plain", "A", "0x41", "with space", "new\nline", "\xff", "gone", "gone too"});
	const std::string before = listing();
	ASSERT_EQ(before, "p0 10.0.0.0 plain\np0 10.0.0.1 A\np0 10.0.0.2 0x30783431\n"
	                  "p0 10.0.0.3 0x77697468207370616365\np0 10.0.0.4 0x6e65770a6c696e65\n"
	                  "p0 10.0.0.5 0xff\np0 10.0.0.6 gone\np0 10.0.0.7 0x676f6e6520746f6f\n");
	// The last line without its newline, an owner given twice, one with no lease.
	std::string live = write_live("plain\n0x41\n0x77697468207370616365\n0x6e65770a6c696e65\n"
	                              "plain\nnobody\n0xff");
	const std::string gone = " 0x30783431 10.0.0.2\n"
	                         " gone 10.0.0.6\n"
	                         " 0x676f6e6520746f6f 10.0.0.7\n";
	auto with_verb = [&](const std::string &verb) {
		std::string t;
		for (const std::string &l : split_lines(gone))
			t += verb + l + "\n";
		return t;
	};
	ProgramResult r = run_program(
	        tool, {"reconcile", "--store", uri, "--pool", "p0", "--live", live, "--dry-run"});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, with_verb("would release"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(listing(), before);
	r = run_program(tool, {"reconcile", "--store", uri, "--pool", "p0", "--live", live});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, with_verb("released"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(listing(),
	          "p0 10.0.0.0 plain\np0 10.0.0.1 A\np0 10.0.0.3 0x77697468207370616365\n"
	          "p0 10.0.0.4 0x6e65770a6c696e65\np0 10.0.0.5 0xff\n");
	r = run_program(tool, {"reconcile", "--store", uri, "--pool", "p0", "--live", live});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	// An empty file: no owner is alive, every lease goes.
	r = run_program(tool,
	                {"reconcile", "--store", uri, "--pool", "p0", "--live", write_live("")});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "released plain 10.0.0.0\nreleased A 10.0.0.1\n"
	                 "released 0x77697468207370616365 10.0.0.3\n"
	                 "released 0x6e65770a6c696e65 10.0.0.4\nreleased 0xff 10.0.0.5\n");
	EXPECT_EQ(listing(), "");
}

// A store that refuses the reconcile (no such pool recorded, another writer
// holding it) exits 3 with the reason and releases nothing; a dry run reads
// beside the writer.
TEST_F(StoreTools, ReconcileRefusedByTheStoreReleasesNothing)
{
	make_store({"a", "b"});
	std::string live = write_live("a\n");
	ProgramResult r =
	        run_program(tool, {"reconcile", "--store", uri, "--pool", "q", "--live", live});
	EXPECT_EQ(r.exit_status, 3);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "gwpool: pool q in " + uri +
	                         ": No such lease: no pool q recorded in the store\n");
	Session holder(tool,
	               {"shell", "--store", uri, "--pool", "p0", "--line-buffered", "10.0.0.0/29"});
	holder.send("find 10.0.0.1\n");
	ASSERT_EQ(holder.answer(), "found 10.0.0.1 b");
	r = run_program(tool, {"reconcile", "--store", uri, "--pool", "p0", "--live", live});
	EXPECT_EQ(r.exit_status, 3);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err.rfind("gwpool: store " + uri + ": Store or pool in use: ", 0), 0u) << r.err;
	// A dry run only reads: it answers beside the writer, and of a pool the
	// store does not record as the real run does.
	r = run_program(tool,
	                {"reconcile", "--store", uri, "--pool", "p0", "--live", live, "--dry-run"});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "would release b 10.0.0.1\n");
	EXPECT_EQ(r.err, "");
	r = run_program(tool,
	                {"reconcile", "--store", uri, "--pool", "q", "--live", live, "--dry-run"});
	EXPECT_EQ(r.exit_status, 3);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "gwpool: pool q in " + uri +
	                         ": No such lease: no pool q recorded in the store\n");
	holder.send("quit\n");
	EXPECT_EQ(holder.answer(), "bye");
	EXPECT_EQ(holder.finish(), 0);
	EXPECT_EQ(listing(), "p0 10.0.0.0 a\np0 10.0.0.1 b\n");
}

// check: each finding a line and status 1, a clean store nothing and 0.
// --repair asks on standard error for each lease it could only drop and
// reads the answer from standard input: "y" or "yes" drops it, anything
// else and the end of the input keep it. Without --repair the store is only
// read, so a check runs beside the shell that holds it; a repair does not.
TEST_F(StoreTools, CheckFindsAsksAndRepairs)
{
	make_store({"a", "b", "c"});
	// The pool's definition from now on blacklists b's address.
	ProgramResult r = run_with_input(
	        tool,
	        {"shell", "10.0.0.0/29", "--store", uri, "--pool", "p0", "--blacklist", "10.0.0.1"},
	        "");
	ASSERT_EQ(r.exit_status, 0) << r.err;
	const std::string finding = "pool p0: lease of b on 10.0.0.1 blacklisted (10.0.0.1)";
	const std::string question =
	        "gwpool: " + finding +
	        "\ngwpool: drop the lease of b on 10.0.0.1 in pool p0? [y/N] \n";
	r = run_program(tool, {"check", "--store", uri});
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, finding + "\n");
	EXPECT_EQ(r.err, "");
	r = run_program(tool, {"check", "--store", uri, "--pool", "p0"});
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, finding + "\n");
	for (const std::string answer : {"n\n", "", "Y\n", "yes please\n", "no\nyes\n"}) {
		SCOPED_TRACE("answered \"" + answer + "\"");
		r = run_with_input(tool, {"check", "--store", uri, "--repair"}, answer);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, "kept: " + finding + "\n");
		EXPECT_EQ(r.err, question);
		EXPECT_EQ(listing(), "p0 10.0.0.0 a\np0 10.0.0.1 b\np0 10.0.0.2 c\n");
	}
	{
		Session holder(tool, {"shell", "10.0.0.0/29", "--store", uri, "--pool", "p0",
		                      "--blacklist", "10.0.0.1", "--line-buffered"});
		holder.send("alloc d\n");
		ASSERT_EQ(holder.answer(), "ok 10.0.0.3");
		r = run_program(tool, {"check", "--store", uri});
		EXPECT_EQ(r.exit_status, 1) << r.err;
		EXPECT_EQ(r.out, finding + "\n");
		r = run_with_input(tool, {"check", "--store", uri, "--repair"}, "y\n");
		EXPECT_EQ(r.exit_status, 3);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.rfind("gwpool: store " + uri + ": Store or pool in use: ", 0), 0u)
		        << r.err;
		holder.send("quit\n");
		EXPECT_EQ(holder.answer(), "bye");
		EXPECT_EQ(holder.finish(), 0);
	}
	r = run_with_input(tool, {"check", "--store", uri, "--repair"}, "y\n");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "repaired: " + finding + "\n");
	EXPECT_EQ(r.err, question);
	EXPECT_EQ(listing(), "p0 10.0.0.0 a\np0 10.0.0.2 c\np0 10.0.0.3 d\n");
	r = run_program(tool, {"check", "--store", uri});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	// A pool the store does not record: the store's refusal.
	r = run_program(tool, {"check", "--store", uri, "--pool", "q"});
	EXPECT_EQ(r.exit_status, 3);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err.rfind("gwpool: check of " + uri + ": No such lease: ", 0), 0u) << r.err;
}

// A lease past its end that no tick reclaimed (no shell ran after it ended)
// is a finding; the repair reclaims it without asking.
TEST_F(StoreTools, CheckReclaimsExpiredLeases)
{
	ProgramResult r = run_with_input(tool,
	                                 {"shell", "--store", uri, "--pool", "p0", "--create",
	                                  "--lifetime", "1", "10.0.0.0/29"},
	                                 "alloc a\nalloc b\n");
	ASSERT_EQ(r.out, "ok 10.0.0.0\nok 10.0.0.1\n") << r.err;
	sleep(2);
	r = run_program(tool, {"check", "--store", uri});
	EXPECT_EQ(r.exit_status, 1);
	std::vector<std::string> lines = split_lines(r.out);
	ASSERT_EQ(lines.size(), 2u) << r.out;
	for (size_t i = 0; i < 2; i++) {
		std::string head = "pool p0: lease of " +
		                   std::string(i ? "b on 10.0.0.1" : "a on 10.0.0.0") +
		                   " expired at ";
		EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
		EXPECT_EQ(lines[i].substr(lines[i].size() - 16), "Z, not reclaimed") << lines[i];
	}
	r = run_with_input(tool, {"check", "--store", uri, "--repair"}, "");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "repaired: " + lines[0] + "\nrepaired: " + lines[1] + "\n");
	EXPECT_EQ(r.err, "") << "an expired lease needs no answer";
	EXPECT_EQ(listing(), "");
	r = run_program(tool, {"check", "--store", uri});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "");
}

} // namespace
