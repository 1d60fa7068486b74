// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool driven as a user drives it: command lines, standard input, the
// answers on standard output, the messages on standard error, the exit
// status.

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "tool_run.h"

namespace
{

using namespace std::string_literals;

// The program under test, which the cases below run as a separate process. GWPOOL_PATH has to be
// defined as its path when this test is compiled.
const std::string tool = GWPOOL_PATH;

/* What a pool of so many members and buckets takes, as plan reports it. */
std::string memory(uint64_t members, uint64_t buckets)
{
	// Sizes come from this build's own structs, so the expected text follows a change of layout or
	// pointer width. The bucket count is the caller's to give: in the rows below it is the
	// smallest power of two that is not below the member count, so 19 members go with 32 buckets
	// and 254 with 256.
	return "memory: " +
	       std::to_string(sizeof(struct ippool) + members * sizeof(struct ippool_member) +
	                      buckets * sizeof(struct ippool_member *)) +
	       " bytes";
}

/* Whether text at pos starts "<digits>.<3 digits>"; its length then in *len. */
bool milliseconds_at(const std::string &text, size_t pos, size_t *len)
{
	// i stops at the first character that is not a digit, which has to be the point.
	size_t i = pos;
	// The cast matters: isdigit is undefined for a negative char, and output bytes above 127 can
	// be negative.
	while (i < text.size() && isdigit((unsigned char)text[i]))
		i++;
	// The length test comes before text[i] is read, so a text that ends early is refused without
	// reading past its end. With "1.234" at pos 0, i is 1 and 1 + 4 just fits the 5 characters.
	if (i == pos || i + 4 > text.size() || text[i] != '.')
		return false;
	// Exactly three digits are looked at. A fourth one is not counted in *len, so it is left for
	// the caller's comparison to trip over.
	for (size_t k = 1; k <= 3; k++)
		if (!isdigit((unsigned char)text[i + k]))
			return false;
	*len = i + 4 - pos;
	// For "12.345" at pos 0, i is 2 and *len is 6. On a false return *len is left as it was.
	return true;
}

/*
 * The output with its build time (which varies) cut out: the text line
 * "build time: N.NNN ms" or the JSON member ,"build_ms":N.NNN. A time of
 * another form stays, so the comparison shows it.
 */
std::string without_build_time(const std::string &out)
{
	// The member starts with its comma, so cutting it from the end of an object leaves valid JSON:
	// {"a":1,"build_ms":0.123} becomes {"a":1}.
	static const std::string line = "build time: ", member = ",\"build_ms\":";
	// The text form is tried first. If it is absent or malformed, the JSON form is looked for in
	// the same unchanged output.
	size_t len = 0, at = out.find(line);
	// The unit and the newline must follow the digits directly. All 4 of those characters are cut
	// along with the time, so no blank line is left behind.
	if (at != std::string::npos && milliseconds_at(out, at + line.size(), &len) &&
	    out.compare(at + line.size() + len, 4, " ms\n") == 0)
		return out.substr(0, at) + out.substr(at + line.size() + len + 4);
	// find returns npos when there is no such member, and the test below must see that before at
	// is used as a position.
	at = out.find(member);
	if (at != std::string::npos && milliseconds_at(out, at + member.size(), &len))
		return out.substr(0, at) + out.substr(at + member.size() + len);
	// Output without a well-formed time comes back unchanged. AnswersAsDocumented relies on this
	// to notice a missing build time.
	return out;
}

// Puts a newline after each entry, the last one included, so the result equals complete output
// rather than a joined list. An empty list gives "".
std::string lines(const std::vector<std::string> &ls)
{
	std::string s;
	for (const auto &l : ls)
		s += l + "\n";
	return s;
}

// One run of gwpool plan with everything expected of it. Rows fill the fields by position, so a
// new field belongs at the end, or each row has to change.
struct PlanCase {
	// Only shown in test reports, through PrintTo, so it may hold spaces and need not be unique.
	const char *name;
	// The words after "plan", which the test puts in front.
	std::vector<std::string> args;
	// 0 for an answer, 1 for a refused pool, 2 for bad arguments. The value also selects the extra
	// checks on the usage and the build time.
	int status;
	std::string out; /* without the build time */
	std::string err; /* the first line of standard error ("" for none) */
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlanCase. Without it, a failing case would be shown as the raw bytes of the struct.
void PrintTo(const PlanCase &c, std::ostream *os)
{
	*os << c.name;
}

// Holds no state: each row starts its own process, so rows cannot affect one another.
class GwpoolPlan : public ::testing::TestWithParam<PlanCase>
{
};

// Runs one row and compares status, output and the first error line. These are EXPECT checks, so
// one mismatch does not hide the others.
TEST_P(GwpoolPlan, AnswersAsDocumented)
{
	const PlanCase &c = GetParam();
	std::vector<std::string> args = {"plan"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	ProgramResult r = run_with_input(tool, args, "");

	EXPECT_EQ(r.exit_status, c.status);
	EXPECT_EQ(without_build_time(r.out), c.out);
	// Without a newline find gives npos and substr takes the whole text, so empty standard error
	// compares equal to "".
	EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
	// The newline in the searched text makes the usage start a line of its own after the message.
	if (c.status == 2) {
		EXPECT_NE(r.err.find("\nusage: gwpool plan PREFIX"), std::string::npos) << r.err;
	}
	// Cutting the time out must have changed something. Otherwise an answer with no time, or one
	// in another form, could not be told from a good one.
	if (c.status == 0) {
		EXPECT_NE(without_build_time(r.out), r.out) << "no build time: " << r.out;
	}
}

const PlanCase plan_cases[] = {
        {"IPv4 without its ends",
         {"10.0.0.0/24", "--skip-network", "--skip-broadcast"},
         0,
         lines({"dynamic members: 254", "static members: 0", "first dynamic: 10.0.0.1",
                "last dynamic: 10.0.0.254", memory(254, 256)}),
         ""},
        {"IPv4 whole",
         {"192.168.0.0/16"},
         0,
         lines({"dynamic members: 65536", "static members: 0", "first dynamic: 192.168.0.0",
                "last dynamic: 192.168.255.255", memory(65536, 65536)}),
         ""},
        {"blacklist at both ends and outside",
         {"10.0.0.0/29", "--blacklist", "10.0.0.0", "10.0.0.7", "10.9.9.9"},
         0,
         lines({"dynamic members: 6", "static members: 0", "first dynamic: 10.0.0.1",
                "last dynamic: 10.0.0.6", memory(6, 8)}),
         ""},
        {"options in any order, a static range",
         {"--static", "10.1.0.0/28", "10.0.0.0/30", "--skip-network"},
         0,
         lines({"dynamic members: 3", "static members: 16", "first dynamic: 10.0.0.1",
                "last dynamic: 10.0.0.3", memory(19, 32)}),
         ""},
        {"IPv6 /64 members",
         {"2001:db8::/56", "--skip-network"},
         0,
         lines({"dynamic members: 255", "static members: 0", "first dynamic: 2001:db8:0:1::/64",
                "last dynamic: 2001:db8:0:ff::/64", memory(255, 256)}),
         ""},
        {"json",
         {"10.0.0.0/30", "--json", "--static", "10.1.0.0/31"},
         0,
         "{\"dynamic_members\":4,\"static_members\":2,\"first_dynamic\":\"10.0.0.0\","
         "\"last_dynamic\":\"10.0.0.3\",\"memory_bytes\":" +
                 std::to_string(sizeof(struct ippool) + 6 * sizeof(struct ippool_member) +
                                8 * sizeof(void *)) +
                 "}\n",
         ""},
        {"json without dynamic members",
         {"10.0.0.0/32", "--skip-network", "--json"},
         0,
         "{\"dynamic_members\":0,\"static_members\":0,\"first_dynamic\":null,"
         "\"last_dynamic\":null,\"memory_bytes\":" +
                 std::to_string(sizeof(struct ippool) + sizeof(void *)) + "}\n",
         ""},
        /* Refused pools: the reason as the pool gives it, status 1. */
        {"too short",
         {"10.0.0.0/1"},
         1,
         "",
         "gwpool: pool refused: Dynamic prefix too short for a pool"},
        {"IPv6 longer than /64",
         {"2001:db8::/80"},
         1,
         "",
         "gwpool: pool refused: Dynamic IPv6 prefix longer than /64"},
        {"flags take the count below 0",
         {"10.0.0.0/32", "--skip-network", "--skip-broadcast"},
         1,
         "",
         "gwpool: pool refused: Flags and blacklist take the dynamic count below 0"},
        {"refused, json",
         {"10.0.0.0/1", "--json"},
         1,
         "{\"refused\":\"Dynamic prefix too short for a pool\"}\n",
         "gwpool: pool refused: Dynamic prefix too short for a pool"},
        /* Bad arguments: what is wrong, the usage, status 2. */
        {"no prefix", {}, 2, "", "gwpool: PREFIX missing"},
        {"two prefixes", {"10.0.0.0/24", "10.1.0.0/24"}, 2, "", "gwpool: more than one PREFIX"},
        {"unknown option", {"10.0.0.0/24", "--fast"}, 2, "", "gwpool: unknown option --fast"},
        {"shell's option",
         {"10.0.0.0/24", "--line-buffered"},
         2,
         "",
         "gwpool: unknown option --line-buffered"},
        {"static without its prefix",
         {"10.0.0.0/24", "--static"},
         2,
         "",
         "gwpool: --static needs a PREFIX"},
        {"static twice",
         {"10.0.0.0/24", "--static", "10.1.0.0/30", "--static", "10.2.0.0/30"},
         2,
         "",
         "gwpool: --static given twice"},
        {"empty blacklist",
         {"10.0.0.0/24", "--blacklist", "--json"},
         2,
         "",
         "gwpool: --blacklist needs at least one ADDR"},
        {"prefix length too big",
         {"10.0.0.0/33"},
         2,
         "",
         "gwpool: bad prefix \"10.0.0.0/33\": Perfixlen too big"},
        {"prefix length not a number",
         {"10.0.0.0/2x"},
         2,
         "",
         "gwpool: bad prefix \"10.0.0.0/2x\": Prefixlen is not an int"},
        {"bad blacklist entry",
         {"10.0.0.0/24", "--blacklist", "10.0.0.0/"},
         2,
         "",
         "gwpool: bad blacklist address \"10.0.0.0/\": Empty prefix length specified"},
};

// No name generator is given, so cases are numbered by their place in the table. A row put in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, GwpoolPlan, ::testing::ValuesIn(plan_cases));

TEST(GwpoolCommand, BadCommandsExit2WithTheUsage)
{
	// No command, an unknown command, a shell without its prefix, and a shell given --json, which
	// plan accepts but shell does not.
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
	             {}, {"plot", "10.0.0.0/24"}, {"shell"}, {"shell", "10.0.0.0/24", "--json"}}) {
		ProgramResult r = run_with_input(tool, args, "");
		// args[0] must not be read for the empty command line. Both shell rows get the same trace,
		// so the error text printed on failure tells them apart.
		SCOPED_TRACE(args.empty() ? "no command" : args[0]);
		EXPECT_EQ(r.exit_status, 2);
		EXPECT_EQ(r.out, "");
		// Searched for anywhere in the text, because the wording of the message itself is not
		// checked here.
		EXPECT_NE(r.err.find("usage: gwpool plan PREFIX"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("gwpool shell PREFIX"), std::string::npos) << r.err;
	}
	// Asked for, the usage is an answer: it goes to standard output with status 0. rfind with
	// position 0 matches only at the very start.
	ProgramResult help = run_with_input(tool, {"--help"}, "");
	EXPECT_EQ(help.exit_status, 0);
	EXPECT_EQ(help.out.rfind("usage: gwpool plan PREFIX", 0), 0u) << help.out;
}

// One whole conversation with gwpool shell. There is no status or error field because the test
// wants status 0 and an empty standard error from each row.
struct ShellCase {
	const char *name;
	std::vector<std::string> args; /* after "shell" */
	// Sent byte for byte. A row with a NUL in its input needs the s suffix on the literal, since a
	// conversion from a plain literal would stop at the NUL.
	std::string input;
	// The complete standard output, so an answer too many fails as surely as one missing.
	std::string out;
};

void PrintTo(const ShellCase &c, std::ostream *os)
{
	*os << c.name;
}

class GwpoolShell : public ::testing::TestWithParam<ShellCase>
{
};

// Feeds the whole input at once and compares the whole output, which checks the order of the
// answers too.
TEST_P(GwpoolShell, AnswersEachLine)
{
	const ShellCase &c = GetParam();
	std::vector<std::string> args = {"shell"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	ProgramResult r = run_with_input(tool, args, c.input);

	// Refused and malformed commands are answered on standard output and do not change the exit
	// status, so this holds for the rows full of errors as well.
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
}

// The answer of an unused /30 pool: 4 members and zeros elsewhere. It must be defined above
// shell_cases, which copies it during static initialization in order of definition.
const std::string idle_stats =
        "stats dynamic_members=4 static_members=0 dynamic_in_use=0 static_in_use=0 "
        "dynamic_peak=0 static_peak=0 allocations=0 releases=0 release_failures=0 refused=0 "
        "service_not_supported=0 system_failure=0 all_dynamic_addresses_occupied=0 "
        "unknown_pdp_address_or_type=0";

const ShellCase shell_cases[] = {
        {"every command",
         {"10.0.0.0/24", "--skip-network", "--static", "10.1.0.0/30"},
         lines({"alloc imsi1-5", "alloc imsi2-5", "find 10.0.0.1", "find 10.0.0.2", "find 10.0.0.3",
                "alloc imsi3 10.1.0.2", "find 10.1.0.2", "release imsi1-5", "find 10.0.0.1",
                "alloc imsi1-5", "stats", "quit"}),
         lines({"ok 10.0.0.1", "ok 10.0.0.2", "found 10.0.0.1 imsi1-5", "found 10.0.0.2 imsi2-5",
                "none", "ok 10.1.0.2", "found 10.1.0.2 imsi3", "ok 10.0.0.1", "none", "ok 10.0.0.3",
                "stats dynamic_members=255 static_members=4 dynamic_in_use=2 static_in_use=1 "
                "dynamic_peak=2 static_peak=1 allocations=4 releases=1 release_failures=0 "
                "refused=0 service_not_supported=0 system_failure=0 "
                "all_dynamic_addresses_occupied=0 unknown_pdp_address_or_type=0",
                "bye"})},
        {"refusals with the pool's causes and reasons",
         {"10.0.0.0/31", "--static", "10.1.0.0/30"},
         lines({"alloc a", "alloc b", "alloc c", "alloc d 10.1.0.1", "alloc e 10.1.0.1",
                "alloc f 10.7.0.1", "alloc g ::1", "alloc h 0.0.0.0", "stats"}),
         lines({"ok 10.0.0.0", "ok 10.0.0.1", "refused 211 No more IP addresses available",
                "ok 10.1.0.1", "refused 204 IP address allready in use",
                "refused -1 Static out of range", "refused -1 Static out of range",
                "refused 204 Could not allocate IP address",
                "stats dynamic_members=2 static_members=4 dynamic_in_use=2 static_in_use=1 "
                "dynamic_peak=2 static_peak=1 allocations=3 releases=0 release_failures=0 "
                "refused=2 service_not_supported=0 system_failure=2 "
                "all_dynamic_addresses_occupied=1 unknown_pdp_address_or_type=0"})},
        {"owners: one address per family, releases by owner",
         {"10.0.0.0/30"},
         lines({"alloc a", "alloc a", "alloc a 10.0.0.3", "release b", "release a 10.0.0.3",
                "release a", "release a", "alloc b 10.0.0.2", "alloc c 10.0.0.2", "find 10.0.0.2"}),
         lines({"ok 10.0.0.0", "refused -1 Owner already holds an address of this family",
                "refused -1 Owner already holds an address of this family",
                "refused -1 Owner holds no address", "refused -1 Owner does not hold that address",
                "ok 10.0.0.0", "refused -1 Owner holds no address", "ok 10.0.0.2", "ok 10.0.0.1",
                "found 10.0.0.2 b"})},
        {"an owner with an address of each family",
         {"10.0.0.0/30", "--static", "2001:db8:9::/126"},
         lines({"alloc a", "alloc a 2001:db8:9::2", "release a", "find 2001:db8:9::2",
                "release a 2001:db8:9::2", "release a"}),
         lines({"ok 10.0.0.0", "ok 2001:db8:9::2", "refused -1 Owner holds two addresses; name one",
                "found 2001:db8:9::2 a", "ok 2001:db8:9::2", "ok 10.0.0.0"})},
        {"IPv6 pool of /64s",
         {"2001:db8::/62"},
         lines({"alloc s1", "alloc s2 2001:db8:0:3::77", "find 2001:db8:0:3::1",
                "find 2001:db8:0:3:ffff::", "find 2001:db8:0:2::", "alloc s3 10.0.0.1",
                "release s2"}),
         lines({"ok 2001:db8::/64", "ok 2001:db8:0:3::/64", "found 2001:db8:0:3::/64 s2",
                "found 2001:db8:0:3::/64 s2", "none",
                "refused 220 MS requested unsupported PDP context type", "ok 2001:db8:0:3::/64"})},
        {"a named address in a pool without a static range",
         {"10.0.0.0/30"},
         lines({"alloc a 10.0.0.2", "alloc b 10.0.0.2", "alloc c 10.9.9.9"}),
         lines({"ok 10.0.0.2", "ok 10.0.0.0", "ok 10.0.0.1"})},
        {"malformed lines change nothing",
         {"10.0.0.0/30"},
         ("\n   \t\nfrob\nalloc\nalloc a b c\nalloc a 10.0.0\nalloc a 10.0.0.1/32\n"s
          "release\nfind\nfind 10.0.0.1 x\nfind host.example\nstats now\nquit now\n"
          "alloc \x01x\nalloc a\0b\nALLOC a\nalloc "s) +
                 std::string(256, 'o') + "\nstats\n",
         lines({"error empty line", "error empty line", "error unknown command",
                "error usage: alloc OWNER [ADDRESS]", "error usage: alloc OWNER [ADDRESS]",
                "error bad address", "error bad address", "error usage: release OWNER [ADDRESS]",
                "error usage: find ADDRESS", "error usage: find ADDRESS", "error bad address",
                "error usage: stats", "error usage: quit", "error control character in line",
                "error control character in line", "error unknown command",
                "error owner longer than 255 bytes", idle_stats})},
        {"words apart by runs of spaces and tabs, CR LF line ends",
         {"10.0.0.0/30"},
         "  alloc \t a  \r\nfind\t10.0.0.0\r\n",
         lines({"ok 10.0.0.0", "found 10.0.0.0 a"})},
        {"the longest owner",
         {"10.0.0.0/30"},
         "alloc " + std::string(255, 'o') + "\nfind 10.0.0.0\n",
         lines({"ok 10.0.0.0", "found 10.0.0.0 " + std::string(255, 'o')})},
        {"long lines: 4096 bytes are a line, one more is too long",
         {"10.0.0.0/30"},
         "alloc a" + std::string(4096 - 7, ' ') + "\nalloc b" + std::string(4097 - 7, ' ') +
                 "\nalloc c\n",
         lines({"ok 10.0.0.0", "error line too long", "ok 10.0.0.1"})},
        {"a line of a megabyte, over many reads",
         {"10.0.0.0/30"},
         "alloc a\n" + std::string(1 << 20, 'x') + "\nalloc b\n" + std::string(70000, ' ') +
                 "alloc c",
         lines({"ok 10.0.0.0", "error line too long", "ok 10.0.0.1", "error line too long"})},
        {"a last line without its newline",
         {"10.0.0.0/30"},
         "alloc a\nfind 10.0.0.0",
         lines({"ok 10.0.0.0", "found 10.0.0.0 a"})},
        {"nothing after quit", {"10.0.0.0/30"}, "quit\nalloc a\n", lines({"bye"})},
        {"no input", {"10.0.0.0/30"}, "", ""},
};

// Rows are numbered by position here too; PrintTo supplies the readable name.
INSTANTIATE_TEST_SUITE_P(Table, GwpoolShell, ::testing::ValuesIn(shell_cases));

TEST(GwpoolShellRun, ARefusedPoolExits1WithTheReason)
{
	// A command is waiting on standard input, so the empty output below shows that it was not
	// answered.
	ProgramResult r = run_with_input(tool, {"shell", "10.0.0.0/1"}, "alloc a\n");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "");
	// The whole of standard error is compared: a refused pool gives its reason without the usage.
	EXPECT_EQ(r.err, "gwpool: pool refused: Dynamic prefix too short for a pool\n");
}

/* Many commands through a pipe: every one answered, in order, and the counts add up. */
TEST(GwpoolShellRun, ManyCommandsThroughAPipe)
{
	// 50000 rounds of two commands make over a megabyte of input.
	const int rounds = 50000;
	std::string input;
	for (int i = 0; i < rounds; i++)
		input += "alloc o" + std::to_string(i % 300) + "\n" + "release o" +
		         std::to_string(i % 300) + "\n";
	input += "stats\n";
	ProgramResult r = run_with_input(tool, {"shell", "10.0.0.0/24"}, input);
	ASSERT_EQ(r.exit_status, 0);
	std::vector<std::string> got = split_lines(r.out);
	// Two answers per round and one for stats, 100001 in all. This has to be an ASSERT, because
	// the code below indexes got up to that size.
	ASSERT_EQ(got.size(), (size_t)2 * rounds + 1);
	// Stops at the first wrong answer, which keeps one early fault from printing thousands of
	// failures.
	for (int i = 0; i < 2 * rounds; i++)
		ASSERT_EQ(got[i].rfind("ok 10.0.0.", 0), 0u) << "line " << i << ": " << got[i];
	/* Release puts the member at the tail: allocations walk the whole /24 round after round. */
	EXPECT_EQ(got[0], "ok 10.0.0.0");
	// Round i has its allocation at index 2 * i, so this is round 256, the first after all 256
	// members have had their turn.
	EXPECT_EQ(got[2 * 256], "ok 10.0.0.0");
	// The peak stays 1 however many rounds run, while allocations and releases each reach the
	// number of rounds.
	EXPECT_EQ(got.back(), "stats dynamic_members=256 static_members=0 dynamic_in_use=0 "
	                      "static_in_use=0 dynamic_peak=1 static_peak=0 allocations=" +
	                              std::to_string(rounds) +
	                              " releases=" + std::to_string(rounds) +
	                              " release_failures=0 refused=0 service_not_supported=0 "
	                              "system_failure=0 all_dynamic_addresses_occupied=0 "
	                              "unknown_pdp_address_or_type=0");
}

/*
 * A driver that waits for each answer before the next command: the shell
 * writes its answers out whenever it would wait for input, without
 * --line-buffered, so the conversation goes on (and a line arriving in two
 * pieces is still one line).
 */
TEST(GwpoolShellRun, AnswersReachADriverThatWaits)
{
	// The same conversation must work in both modes.
	for (bool line_buffered : {false, true}) {
		SCOPED_TRACE(line_buffered ? "--line-buffered" : "plain");
		std::vector<std::string> args = {"shell", "10.0.0.0/30"};
		if (line_buffered)
			args.push_back("--line-buffered");
		Session s(tool, args);
		s.send("alloc a\n");
		// Read before anything more is sent: an answer held back in a buffer would leave both
		// sides waiting.
		EXPECT_EQ(s.answer(), "ok 10.0.0.0");
		// Half a command with no newline. No answer is read between the two sends, as none is due
		// yet.
		s.send("all");
		s.send("oc b\n");
		EXPECT_EQ(s.answer(), "ok 10.0.0.1");
		// Two commands in one send give two answers, read one at a time in the order sent.
		s.send("find 10.0.0.1\nfind 10.0.0.0\n");
		EXPECT_EQ(s.answer(), "found 10.0.0.1 b");
		EXPECT_EQ(s.answer(), "found 10.0.0.0 a");
		s.send("quit\n");
		EXPECT_EQ(s.answer(), "bye");
		// Checked after "bye" has been read, so the status belongs to a shell that ended by quit.
		EXPECT_EQ(s.finish(), 0);
	}
}

} // namespace
