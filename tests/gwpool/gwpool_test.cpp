// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool driven as a user drives it: command lines, standard input, the
// answers on standard output, the messages on standard error, the exit
// status.

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "tool_run.h"

namespace
{

using namespace std::string_literals;

// The path comes from a macro the build must define. Tests hand it to run_with_input() or Session,
// or pass it as $0 to /bin/sh, so the real executable runs and nothing of the tool is linked in or
// called directly.
const std::string tool = GWPOOL_PATH;

/* What a pool of so many members and buckets takes, as plan reports it. */
std::string memory(uint64_t members, uint64_t buckets)
{
	// The figure is built from sizeof, so the expected text follows the platform's struct layout
	// and pointer size. The bucket count is passed in, not derived: as the rows below show, it is
	// the member count rounded up to a power of two, e.g. 254 members take 256 buckets and 19 take
	// 32.
	return "memory: " +
	       std::to_string(sizeof(struct ippool) + members * sizeof(struct ippool_member) +
	                      buckets * sizeof(struct ippool_member *)) +
	       " bytes";
}

/* Whether text at pos starts "<digits>.<3 digits>"; its length then in *len. */
bool milliseconds_at(const std::string &text, size_t pos, size_t *len)
{
	// For "12.345 ms" with pos 0 the scan stops at i = 2, the dot, and *len becomes 2 + 4 - 0 = 6.
	// A fourth decimal is not looked at here; it stays behind in the caller's text and makes the
	// comparison fail there.
	size_t i = pos;
	while (i < text.size() && isdigit((unsigned char)text[i]))
		i++;
	// i == pos means there was no digit before the dot. The check i + 4 > size keeps text[i + 1]
	// to text[i + 3] inside the string, so it has to come before the loop below.
	if (i == pos || i + 4 > text.size() || text[i] != '.')
		return false;
	// The dot is at i, so the decimals are at offsets 1 to 3 from it.
	for (size_t k = 1; k <= 3; k++)
		if (!isdigit((unsigned char)text[i + k]))
			return false;
	*len = i + 4 - pos;
	// *len is written on this path only; after a false return the caller's value is what it was.
	return true;
}

/*
 * The output with its build time (which varies) cut out: the text line
 * "build time: N.NNN ms" or the JSON member ,"build_ms":N.NNN. A time of
 * another form stays, so the comparison shows it.
 */
std::string without_build_time(const std::string &out)
{
	// The JSON key is sought with its leading comma, so cutting the member out leaves a
	// well-formed object: {"a":1,"build_ms":0.123} becomes {"a":1}.
	static const std::string line = "build time: ", member = ",\"build_ms\":";
	// A single len serves both forms, since milliseconds_at() sets it before it is read in either
	// of them.
	size_t len = 0, at = out.find(line);
	// The order of the && terms matters: at must be a real position before it is added to, and len
	// must be set before compare() uses it. The 4 is the length of " ms\n", so the whole line
	// goes, its newline included, and the lines around it close up.
	if (at != std::string::npos && milliseconds_at(out, at + line.size(), &len) &&
	    out.compare(at + line.size() + len, 4, " ms\n") == 0)
		return out.substr(0, at) + out.substr(at + line.size() + len + 4);
	// Reached when the text form is absent or malformed. No unit follows the number in JSON, so
	// just the key and the digits are cut.
	at = out.find(member);
	if (at != std::string::npos && milliseconds_at(out, at + member.size(), &len))
		return out.substr(0, at) + out.substr(at + member.size() + len);
	// Unchanged output is itself a signal: the plan test compares this result with its input to
	// learn whether a build time was printed at all.
	return out;
}

// Joins expected output lines, each ended by a newline, the last one too. The tests compare whole
// outputs, so a missing final newline or an extra line shows up as a difference.
std::string lines(const std::vector<std::string> &ls)
{
	std::string s;
	// Taken by reference, as some rows hold lines of several hundred bytes; an empty list gives
	// "".
	for (const auto &l : ls)
		s += l + "\n";
	return s;
}

// One run of "gwpool plan" and what it must answer. The word "plan" is not part of args; the test
// puts it in front.
struct PlanCase {
	const char *name;
	std::vector<std::string> args;
	// In these rows 0 is a pool that was built, 1 a pool that was refused, and 2 a bad command
	// line. The test makes further checks that depend on this value.
	int status;
	std::string out; /* without the build time */
	std::string err; /* the first line of standard error ("" for none) */
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. Without it a failing row would be shown as a dump of the object's bytes instead of
// by its name.
void PrintTo(const PlanCase &c, std::ostream *os)
{
	*os << c.name;
}

// The fixture carries no state; it ties the TEST_P below to the parameter type. Each row starts a
// fresh process, so rows cannot influence each other.
class GwpoolPlan : public ::testing::TestWithParam<PlanCase>
{
};

// Runs plan with empty standard input and compares standard output in full, apart from the build
// time, but standard error by its first line, because the usage text follows the message when the
// status is 2.
TEST_P(GwpoolPlan, AnswersAsDocumented)
{
	const PlanCase &c = GetParam();
	std::vector<std::string> args = {"plan"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	ProgramResult r = run_with_input(tool, args, "");

	EXPECT_EQ(r.exit_status, c.status);
	// The build time is cut first because it differs from run to run; everything else must match
	// byte for byte.
	EXPECT_EQ(without_build_time(r.out), c.out);
	// When there is no newline, find() gives npos and substr() keeps the whole text, so an
	// unterminated message is still compared.
	EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
	// The newline at the start of the sought text makes the usage begin a line of its own after
	// the message, not merely appear somewhere within it.
	if (c.status == 2) {
		EXPECT_NE(r.err.find("\nusage: gwpool plan PREFIX"), std::string::npos) << r.err;
	}
	// The comparison of outputs above would also pass if plan stopped printing its build time, or
	// cover nothing of it. Here the cut text must differ from the raw one, which proves that a
	// well-formed time was there.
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

// GoogleTest names the instances by their index in the table, such as
// Table/GwpoolPlan.AnswersAsDocumented/3. A row inserted in the middle therefore renumbers those
// after it, which matters to a filter that picks a row by number.
INSTANTIATE_TEST_SUITE_P(Table, GwpoolPlan, ::testing::ValuesIn(plan_cases));

// The four bad lines are no command, an unknown command, shell without its PREFIX, and shell with
// an option that plan accepts but shell does not.
TEST(GwpoolCommand, BadCommandsExit2WithTheUsage)
{
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
	             {}, {"plot", "10.0.0.0/24"}, {"shell"}, {"shell", "10.0.0.0/24", "--json"}}) {
		ProgramResult r = run_with_input(tool, args, "");
		// The first line of the table has no words, so args[0] may be read only after the empty()
		// test.
		SCOPED_TRACE(args.empty() ? "no command" : args[0]);
		EXPECT_EQ(r.exit_status, 2);
		EXPECT_EQ(r.out, "");
		// Only the presence of both commands' usage is asked for here; the exact message in front
		// of it is compared in the table tests.
		EXPECT_NE(r.err.find("usage: gwpool plan PREFIX"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("gwpool shell PREFIX"), std::string::npos) << r.err;
	}
	// Asked for, the usage is an answer: it goes to standard output with status 0, where a bad
	// command gets it on standard error with status 2.
	ProgramResult help = run_with_input(tool, {"--help"}, "");
	EXPECT_EQ(help.exit_status, 0);
	// rfind(text, 0) can match at position 0 only, so the result is 0 exactly when the output
	// starts with that text. The same idiom is used for prefixes further down.
	EXPECT_EQ(help.out.rfind("usage: gwpool plan PREFIX", 0), 0u) << help.out;
}

// One conversation with the shell, given as a whole. There is no field for status or standard
// error because the test requires 0 and nothing for each row, including those full of refused or
// malformed commands.
struct ShellCase {
	const char *name;
	std::vector<std::string> args; /* after "shell" */
	// Sent byte for byte, so it may hold control characters and zero bytes. The row with a zero
	// byte uses the s suffix, since a plain literal turned into a string would end there. The row
	// on line length subtracts 7 for "alloc a": 7 + 4089 spaces is a line of 4096 bytes, the
	// longest accepted, and "alloc b" with 4090 spaces is one too many.
	std::string input;
	std::string out;
};

void PrintTo(const ShellCase &c, std::ostream *os)
{
	*os << c.name;
}

class GwpoolShell : public ::testing::TestWithParam<ShellCase>
{
};

// The answers are compared as one text, so their number and order count as much as their wording:
// each input line must give exactly one answer, up to quit or the end of input.
TEST_P(GwpoolShell, AnswersEachLine)
{
	const ShellCase &c = GetParam();
	std::vector<std::string> args = {"shell"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	ProgramResult r = run_with_input(tool, args, c.input);

	// A refused or malformed command is answered on standard output and does not change the exit
	// status. End of input without quit also ends with 0, as the row with no input shows.
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
}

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

INSTANTIATE_TEST_SUITE_P(Table, GwpoolShell, ::testing::ValuesIn(shell_cases));

TEST(GwpoolShellRun, ARefusedPoolExits1WithTheReason)
{
	// A command is waiting on standard input, so the empty output below shows that a refused pool
	// leaves it unanswered.
	ProgramResult r = run_with_input(tool, {"shell", "10.0.0.0/1"}, "alloc a\n");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "");
	// The whole of standard error is compared: unlike a bad command line, a refused pool gets no
	// usage text after its reason.
	EXPECT_EQ(r.err, "gwpool: pool refused: Dynamic prefix too short for a pool\n");
}

/* Many commands through a pipe: every one answered, in order, and the counts add up. */
TEST(GwpoolShellRun, ManyCommandsThroughAPipe)
{
	// Enough rounds to go through the 256 members of the /24 about 195 times, so the order of the
	// free members and the counters are tested well past the first pass.
	const int rounds = 50000;
	std::string input;
	// An owner may hold one address of a family, so each round allocates and releases under the
	// same name. With 300 names for 256 members, owners and addresses come round at different
	// times, and a given owner does not keep getting the same address.
	for (int i = 0; i < rounds; i++)
		input += "alloc o" + std::to_string(i % 300) + "\n" + "release o" +
		         std::to_string(i % 300) + "\n";
	input += "stats\n";
	ProgramResult r = run_with_input(tool, {"shell", "10.0.0.0/24"}, input);
	// Fatal, like the size check below: got is indexed by position afterwards, which needs the
	// full number of lines.
	ASSERT_EQ(r.exit_status, 0);
	std::vector<std::string> got = split_lines(r.out);
	// Two answers for each round and one for the final stats.
	ASSERT_EQ(got.size(), (size_t)2 * rounds + 1);
	// An alloc and a release are both answered "ok ADDRESS", so one prefix check covers the two.
	for (int i = 0; i < 2 * rounds; i++)
		ASSERT_EQ(got[i].rfind("ok 10.0.0.", 0), 0u) << "line " << i << ": " << got[i];
	/* Release puts the member at the tail: allocations walk the whole /24 round after round. */
	EXPECT_EQ(got[0], "ok 10.0.0.0");
	// Each round gives two answers, so index 2 * 256 = 512 is the alloc of round 256. Rounds 0 to
	// 255 used up .0 to .255 in order, each going to the tail on release, and so this one starts
	// over at .0.
	EXPECT_EQ(got[2 * 256], "ok 10.0.0.0");
	// The peak stays at 1 because each member is released before the next is taken, however many
	// rounds are run. Allocations and releases must both equal the number of rounds, and each
	// refusal counter must be 0.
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
	// The same conversation must work with and without the option; only the command line differs
	// between the two passes.
	for (bool line_buffered : {false, true}) {
		SCOPED_TRACE(line_buffered ? "--line-buffered" : "plain");
		std::vector<std::string> args = {"shell", "10.0.0.0/30"};
		if (line_buffered)
			args.push_back("--line-buffered");
		// Session keeps the process running between commands, whereas run_with_input() is given
		// the whole input at the start and could not show an answer that is held back until the
		// input ends.
		Session s(tool, args);
		s.send("alloc a\n");
		// Nothing more is sent until this answer has arrived. A shell that kept it in a buffer
		// while waiting for input would leave both sides waiting for each other.
		EXPECT_EQ(s.answer(), "ok 10.0.0.0");
		s.send("all");
		s.send("oc b\n");
		EXPECT_EQ(s.answer(), "ok 10.0.0.1");
		// The reverse case: two commands in one write must give two answers, in the order they
		// were sent.
		s.send("find 10.0.0.1\nfind 10.0.0.0\n");
		EXPECT_EQ(s.answer(), "found 10.0.0.1 b");
		EXPECT_EQ(s.answer(), "found 10.0.0.0 a");
		s.send("quit\n");
		EXPECT_EQ(s.answer(), "bye");
		// finish() gives the exit status, which is 0 after quit.
		EXPECT_EQ(s.finish(), 0);
	}
}

/*
 * A bad command line: exit status 2, the exact message naming the option,
 * then the usage; nothing on standard output, no store made. Numbers that
 * wrapped or were taken before (a TTL of 4294968 s, a block of /4294967320,
 * a TTL of nan) and repeats of single-valued options among them.
 */
struct BadLine {
	const char *name;
	// The word STORE in an argument stands for a database path that the test fills in at run time,
	// so rows can name a store without fixing its place.
	std::vector<std::string> args;
	std::string err;   /* the first line of standard error */
	const char *usage; /* the start of its second line */
};

void PrintTo(const BadLine &c, std::ostream *os)
{
	*os << c.name;
}

class GwpoolBadLine : public ::testing::TestWithParam<BadLine>
{
};

// The message must be exact and on the first line, with the right usage directly after it. The
// checks that output is empty and that no file exists show that the line was refused before the
// tool did any work.
TEST_P(GwpoolBadLine, Exits2NamingTheOption)
{
	const BadLine &c = GetParam();
	// The process id keeps test processes that run at the same time from looking at each other's
	// file.
	std::string store = (std::filesystem::temp_directory_path() /
	                     ("gwpool-bad-" + std::to_string(getpid()) + ".db"))
	                            .string();
	std::vector<std::string> args;
	// Copied on purpose: the rows are const and the placeholder is replaced in the copy.
	for (std::string a : c.args) {
		// The 5 is the length of "STORE". The match is case-sensitive, so the option --store is
		// left alone while "sqlite:STORE" becomes "sqlite:" and the path.
		if (a.find("STORE") != std::string::npos)
			a.replace(a.find("STORE"), 5, store);
		args.push_back(a);
	}
	// The input holds a valid command, so a shell that wrongly accepted the line would answer it
	// and fail the check for empty output.
	ProgramResult r = run_with_input(tool, args, "alloc a\n");

	EXPECT_EQ(r.exit_status, 2);
	EXPECT_EQ(r.out, "");
	std::vector<std::string> err = split_lines(r.err);
	// Fatal because err[0] and err[1] are read next.
	ASSERT_GE(err.size(), 2u) << r.err;
	EXPECT_EQ(err[0], c.err);
	// Only the start of the usage line is compared, so options can be added to its end without
	// touching the table.
	EXPECT_EQ(err[1].rfind(c.usage, 0), 0u) << err[1];
	EXPECT_FALSE(std::filesystem::exists(store)) << "a bad line made the store";
}

// Expected after errors in plan and leases, and in shell lines without a PostgreSQL store. Rows
// with a multi-node store expect pg_usage instead, so each row also checks which usage text was
// chosen.
const char plan_usage[] = "usage: gwpool plan PREFIX";
const char pg_usage[] = "usage: gwpool shell --store postgresql://";
// Common start of the multi-node rows. In libpq a host that begins with a slash is a directory of
// Unix sockets; this one is not meant to exist, so a line accepted by mistake would find no server
// there. It must be defined before bad_lines, whose rows copy it while they are initialised.
const std::vector<std::string> pg = {"shell",  "--store",    "postgresql:///gw?host=/nonexistent",
                                     "--node", "a",          "--pool",
                                     "p",      "10.0.0.0/24"};

// Appends to a copy, so the shared base stays the same for the next row. Options land after the
// PREFIX, and naming --store, --node or --pool again makes a repeat of one already in the base.
std::vector<std::string> pg_with(std::vector<std::string> more)
{
	std::vector<std::string> a = pg;
	a.insert(a.end(), more.begin(), more.end());
	return a;
}

// Common start of the SQLite rows. It lacks nothing such a shell needs, so what is wrong with a
// row is what lite_with() appended. The words are copied into the table, which is why this comes
// before bad_lines too.
const std::vector<std::string> lite = {"shell", "--store",  "sqlite:STORE", "--pool",
                                       "p",     "--create", "10.0.0.0/24"};

std::vector<std::string> lite_with(std::vector<std::string> more)
{
	std::vector<std::string> a = lite;
	a.insert(a.end(), more.begin(), more.end());
	return a;
}

// Many values sit just past a limit or would look valid after wrapping. 4294967320 is 2^32 + 24,
// which is /24 in 32 bits; 18446744073709551617 is 2^64 + 1, which is 1 in 64 bits. 8388609T is
// (2^23 + 1) * 2^40, that is 2^63 + 2^40. A TTL of 4294968 s is 4294968000 ms, above the limit of
// 2^32 - 1 ms, and would wrap to 704 ms. The message repeats the value as it was typed, so a
// wrapped number cannot pass unnoticed.
const BadLine bad_lines[] = {
        /* Repeats of single-valued options. */
        {"store twice", lite_with({"--store", "sqlite:/tmp/other.db"}),
         "gwpool: --store given twice", plan_usage},
        {"pool twice", lite_with({"--pool", "q"}), "gwpool: --pool given twice", plan_usage},
        {"pool twice, one with =", lite_with({"--pool=q"}), "gwpool: --pool given twice",
         plan_usage},
        {"durability twice", lite_with({"--durability", "sync", "--durability", "group"}),
         "gwpool: --durability given twice", plan_usage},
        {"max-memory twice",
         {"plan", "10.0.0.0/24", "--max-memory", "1G", "--max-memory", "2G"},
         "gwpool: --max-memory given twice",
         plan_usage},
        {"leases' store twice",
         {"leases", "--store", "sqlite:STORE", "--store", "sqlite:/tmp/other.db"},
         "gwpool: --store given twice",
         plan_usage},
        {"multi-node store twice", pg_with({"--store", "postgresql:///other"}),
         "gwpool: --store given twice", pg_usage},
        {"node twice", pg_with({"--node", "b"}), "gwpool: --node given twice", pg_usage},
        {"ttl twice", pg_with({"--block", "26", "--ttl", "5", "--ttl", "6"}),
         "gwpool: --ttl given twice", pg_usage},
        /* Values missing: the next word is an option, or there is none. */
        {"store without its URI",
         {"shell", "10.0.0.0/24", "--store", "--pool", "p"},
         "gwpool: --store needs a URI",
         plan_usage},
        {"pool at the end",
         {"shell", "10.0.0.0/24", "--store", "sqlite:STORE", "--pool"},
         "gwpool: --pool needs a NAME",
         plan_usage},
        {"max-memory at the end",
         {"plan", "10.0.0.0/24", "--max-memory"},
         "gwpool: --max-memory needs a value",
         plan_usage},
        {"ttl at the end", pg_with({"--ttl"}), "gwpool: --ttl needs SECONDS", pg_usage},
        /* Numbers out of range or not decimal. */
        {"flush interval past a day", lite_with({"--flush-interval", "86400001"}),
         "gwpool: --flush-interval takes milliseconds (0 to 86400000), not 86400001", plan_usage},
        {"flush interval past 2^64", lite_with({"--flush-interval=18446744073709551617"}),
         "gwpool: --flush-interval takes milliseconds (0 to 86400000), not 18446744073709551617",
         plan_usage},
        {"flush interval in hexadecimal", lite_with({"--flush-interval", "0x10"}),
         "gwpool: --flush-interval takes milliseconds (0 to 86400000), not 0x10", plan_usage},
        {"flush interval negative", lite_with({"--flush-interval", "-5"}),
         "gwpool: --flush-interval takes milliseconds (0 to 86400000), not -5", plan_usage},
        {"max-memory of 0",
         {"plan", "10.0.0.0/24", "--max-memory", "0"},
         "gwpool: --max-memory takes a size in bytes (1 to 2^63, or with K, M, G or T), not 0",
         plan_usage},
        {"max-memory past 2^63",
         {"plan", "10.0.0.0/24", "--max-memory", "8388609T"},
         "gwpool: --max-memory takes a size in bytes (1 to 2^63, or with K, M, G or T), not "
         "8388609T",
         plan_usage},
        {"max-memory with a unit of its own",
         {"plan", "10.0.0.0/24", "--max-memory", "1GB"},
         "gwpool: --max-memory takes a size in bytes (1 to 2^63, or with K, M, G or T), not 1GB",
         plan_usage},
        {"block that wrapped to /24", pg_with({"--block", "4294967320", "--ttl", "5"}),
         "gwpool: --block takes a prefix length (1 to 64), not 4294967320", pg_usage},
        {"block past /64", pg_with({"--block", "65", "--ttl", "5"}),
         "gwpool: --block takes a prefix length (1 to 64), not 65", pg_usage},
        {"static prefix length that wrapped to /24",
         pg_with({"--block", "26", "--ttl", "5", "--static", "10.9.0.0/4294967320"}),
         "gwpool: --static takes ADDRESS/LEN with a prefix length (0 to 32), not 4294967320",
         pg_usage},
        {"static IPv6 prefix length past 128",
         pg_with({"--block", "26", "--ttl", "5", "--static", "2001:db8::/129"}),
         "gwpool: --static takes ADDRESS/LEN with a prefix length (0 to 128), not 129", pg_usage},
        {"ttl that wrapped", pg_with({"--block", "26", "--ttl", "4294968"}),
         "gwpool: --ttl takes a number of seconds (0.3 to 4294967.295, at most three decimals), "
         "not 4294968",
         pg_usage},
        {"ttl nan", pg_with({"--block", "26", "--ttl", "nan"}),
         "gwpool: --ttl takes a number of seconds (0.3 to 4294967.295, at most three decimals), "
         "not nan",
         pg_usage},
        {"ttl inf", pg_with({"--block", "26", "--ttl", "inf"}),
         "gwpool: --ttl takes a number of seconds (0.3 to 4294967.295, at most three decimals), "
         "not inf",
         pg_usage},
        {"ttl in exponent form", pg_with({"--block", "26", "--ttl", "1e3"}),
         "gwpool: --ttl takes a number of seconds (0.3 to 4294967.295, at most three decimals), "
         "not 1e3",
         pg_usage},
        {"ttl below its least", pg_with({"--block", "26", "--ttl", "0.299"}),
         "gwpool: --ttl takes a number of seconds (0.3 to 4294967.295, at most three decimals), "
         "not 0.299",
         pg_usage},
        {"ttl finer than a millisecond", pg_with({"--block", "26", "--ttl", "1.0005"}),
         "gwpool: --ttl takes a number of seconds (0.3 to 4294967.295, at most three decimals), "
         "not 1.0005",
         pg_usage},
        {"low water past 32 bits",
         pg_with({"--block", "26", "--ttl", "5", "--low-water", "4294967296"}),
         "gwpool: --low-water takes a number of members (0 to 4294967295), not 4294967296",
         pg_usage},
        {"connect timeout of 0", pg_with({"--block", "26", "--ttl", "5", "--connect-timeout", "0"}),
         "gwpool: --connect-timeout takes a number of seconds (1 to 3600), not 0", pg_usage},
        {"connect timeout past an hour",
         pg_with({"--block", "26", "--ttl", "5", "--connect-timeout", "4294967297"}),
         "gwpool: --connect-timeout takes a number of seconds (1 to 3600), not 4294967297",
         pg_usage},
        {"multi-node prefix with host bits under --strict",
         {"shell", "--store", "postgresql:///gw?host=/nonexistent", "--node", "a", "--pool", "p",
          "--block", "26", "--ttl", "5", "--strict", "10.0.0.5/24"},
         "gwpool: --strict: prefix 10.0.0.5/24 has host bits set (the network is 10.0.0.0/24)",
         pg_usage},
        /* Words that are no option of the command. */
        {"a short option", {"plan", "10.0.0.0/24", "-x"}, "gwpool: unknown option -x", plan_usage},
        {"create without a store",
         {"shell", "10.0.0.0/24", "--create"},
         "gwpool: --durability, --flush-interval, --drop-unrestorable and --create need --store",
         plan_usage},
        {"create for a listing",
         {"leases", "--store", "sqlite:STORE", "--create"},
         "gwpool: unknown option --create",
         plan_usage},
        /* Names one byte past the stores' limits (64 for a SQLite pool, 63 for a
         * PostgreSQL pool or node), or with a space: refused before a store is opened. */
        {"pool name of 65 bytes",
         {"shell", "--store", "sqlite:STORE", "--pool", std::string(65, 'p'), "--create",
          "10.0.0.0/24"},
         "gwpool: --pool takes a name of 1 to 64 printable characters without spaces, not " +
                 std::string(65, 'p'),
         plan_usage},
        {"pool name with a space",
         {"shell", "--store", "sqlite:STORE", "--pool", "a b", "--create", "10.0.0.0/24"},
         "gwpool: --pool takes a name of 1 to 64 printable characters without spaces, not a b",
         plan_usage},
        {"listing of a pool name of 65 bytes",
         {"leases", "--store", "sqlite:STORE", "--pool", std::string(65, 'p')},
         "gwpool: --pool takes a name of 1 to 64 printable characters without spaces, not " +
                 std::string(65, 'p'),
         plan_usage},
        {"multi-node pool name of 65 bytes",
         {"shell", "--store", "postgresql:///gw?host=/nonexistent", "--node", "a", "--pool",
          std::string(65, 'p'), "10.0.0.0/24"},
         "gwpool: --pool takes a name of 1 to 64 printable characters without spaces, not " +
                 std::string(65, 'p'),
         pg_usage},
        {"node name of 65 bytes",
         {"shell", "--store", "postgresql:///gw?host=/nonexistent", "--node", std::string(65, 'n'),
          "--pool", "p", "10.0.0.0/24"},
         "gwpool: --node takes a name of 1 to 64 printable characters without spaces, not " +
                 std::string(65, 'n'),
         pg_usage},
};

INSTANTIATE_TEST_SUITE_P(Table, GwpoolBadLine, ::testing::ValuesIn(bad_lines));

/*
 * Host bits: a prefix such as 10.0.0.5/24 builds a pool from 10.0.0.5 to
 * 10.0.1.4; it is warned of on standard error (the pool built as before),
 * and refused with status 2 under --strict.
 */
struct HostBitsCase {
	// Rows cover plan and shell; args therefore starts with the command itself, unlike in PlanCase
	// and ShellCase.
	const char *name;
	std::vector<std::string> args;
	int status;
	// Also "" for the accepted shell row, because the shell prints no such line; the test then
	// leaves the check out.
	std::string first_dynamic; /* the plan's line, "" when refused */
	// With status 0 this is all of standard error, so "" demands that there is no warning. With
	// status 2 it is the first line, newline included, as the usage comes after it.
	std::string err;
};

void PrintTo(const HostBitsCase &c, std::ostream *os)
{
	*os << c.name;
}

class GwpoolHostBits : public ::testing::TestWithParam<HostBitsCase>
{
};

// A warning must not change the result: the pool is built from the address given, which the first
// dynamic member proves. Under --strict the same prefix yields no output at all.
TEST_P(GwpoolHostBits, WarnedOrRefused)
{
	const HostBitsCase &c = GetParam();
	ProgramResult r = run_with_input(tool, c.args, "");
	EXPECT_EQ(r.exit_status, c.status);
	if (c.status == 0) {
		EXPECT_EQ(r.err, c.err);
		if (!c.first_dynamic.empty()) {
			EXPECT_NE(r.out.find("\n" + c.first_dynamic + "\n"), std::string::npos)
			        << r.out;
		}
	} else {
		EXPECT_EQ(r.out, "");
		// The + 1 keeps the newline. If there is none, npos + 1 wraps to 0 and the text compared
		// is empty, which fails against the message the row expects.
		EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
		EXPECT_NE(r.err.find("\nusage: gwpool plan PREFIX"), std::string::npos) << r.err;
	}
}

const HostBitsCase host_bits_cases[] = {
        {"IPv4 prefix",
         {"plan", "10.0.0.5/24"},
         0,
         "first dynamic: 10.0.0.5",
         "gwpool: warning: prefix 10.0.0.5/24 has host bits set: the pool starts at that "
         "address, not at the network 10.0.0.0/24\n"},
        {"IPv6 prefix",
         {"plan", "2001:db8:0:1::/56"},
         0,
         "first dynamic: 2001:db8:0:1::/64",
         "gwpool: warning: prefix 2001:db8:0:1::/56 has host bits set: the pool starts at that "
         "address, not at the network 2001:db8::/56\n"},
        {"static prefix",
         {"plan", "10.0.0.0/24", "--static", "10.1.0.3/30"},
         0,
         "first dynamic: 10.0.0.0",
         "gwpool: warning: static prefix 10.1.0.3/30 has host bits set: the pool starts at that "
         "address, not at the network 10.1.0.0/30\n"},
        {"shell too",
         {"shell", "10.0.0.1/30"},
         0,
         "",
         "gwpool: warning: prefix 10.0.0.1/30 has host bits set: the pool starts at that "
         "address, not at the network 10.0.0.0/30\n"},
        {"network prefixes",
         {"plan", "10.0.0.0/24", "--static", "10.1.0.0/30", "--strict"},
         0,
         "first dynamic: 10.0.0.0",
         ""},
        {"a host address is its own network",
         {"plan", "10.0.0.5/32", "--strict"},
         0,
         "first dynamic: 10.0.0.5",
         ""},
        {"strict",
         {"plan", "10.0.0.5/24", "--strict"},
         2,
         "",
         "gwpool: --strict: prefix 10.0.0.5/24 has host bits set (the network is 10.0.0.0/24)\n"},
        {"strict, IPv6 bits below the /64",
         {"plan", "2001:db8::1/64", "--strict"},
         2,
         "",
         "gwpool: --strict: prefix 2001:db8::1/64 has host bits set (the network is "
         "2001:db8::/64)\n"},
        {"strict, static",
         {"shell", "10.0.0.0/24", "--static", "10.1.0.3/30", "--strict"},
         2,
         "",
         "gwpool: --strict: static prefix 10.1.0.3/30 has host bits set (the network is "
         "10.1.0.0/30)\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, GwpoolHostBits, ::testing::ValuesIn(host_bits_cases));

/* The figure plan prints as "memory: N bytes", or 0 when it printed none. */
uint64_t plan_memory(const std::vector<std::string> &pool)
{
	// The explicit limit replaces the default of half the machine's memory, so the measurement
	// does not depend on how much memory the test machine has.
	std::vector<std::string> args = {"plan", "--max-memory", "1T"};
	args.insert(args.end(), pool.begin(), pool.end());
	ProgramResult r = run_with_input(tool, args, "");
	// The leading newline ties the match to the start of a line; the memory line is not the first
	// that plan prints.
	size_t at = r.out.find("\nmemory: ");
	// The 9 is the length of "\nmemory: ", and stoull() stops at the space before "bytes". A
	// refused pool or a missing line gives 0, which no real pool has, since the ippool struct
	// alone takes space.
	return r.exit_status == 0 && at != std::string::npos ? std::stoull(r.out.substr(at + 9))
	                                                     : 0;
}

/*
 * --max-memory: a pool whose arrays take more is refused before it is built
 * (status 1), with the very figure plan prints for it; one that takes
 * exactly as much is built. Worked out without building for pools with flags,
 * a blacklist (IPv4 entries each counted, IPv6 /64s once) and a static range.
 */
TEST(GwpoolMaxMemory, RefusedWithThePlansFigure)
{
	const std::vector<std::vector<std::string>> pools = {
	        {"10.0.0.0/16"},
	        {"10.0.0.0/20", "--skip-network", "--skip-broadcast"},
	        {"10.0.0.0/24", "--static", "10.1.0.0/20", "--blacklist", "10.0.0.1", "10.0.0.7",
	         "10.9.0.1"},
	        {"2001:db8::/52", "--skip-network", "--blacklist", "2001:db8:0:1::5",
	         "2001:db8:0:1::6", "2001:db8:0:2::"},
	        {"2001:db8::/56", "--static", "2001:db8:ff::/120"},
	        {"10.0.0.0/30"},
	};
	for (const auto &pool : pools) {
		SCOPED_TRACE(pool[0] + (pool.size() > 1 ? " " + pool[1] : ""));
		// The figure is taken from a pool that was really built, then used as the limit, so the
		// advance calculation is tested against the actual size and not against a formula repeated
		// here.
		uint64_t need = plan_memory(pool);
		// Stops if the pool could not be measured; need - 1 would otherwise wrap to the largest
		// 64-bit number.
		ASSERT_GT(need, 0u);
		// Both commands must apply the limit. The input matters to shell alone: after a refusal
		// its alloc must stay unanswered.
		for (const char *cmd : {"plan", "shell"}) {
			std::vector<std::string> args = {cmd, "--max-memory",
			                                 std::to_string(need - 1)};
			args.insert(args.end(), pool.begin(), pool.end());
			ProgramResult r = run_with_input(tool, args, "alloc a\n");
			EXPECT_EQ(r.exit_status, 1) << cmd;
			EXPECT_EQ(r.out, "") << cmd;
			// One byte too few is refused, and the message names the full need, the same number
			// plan gave, so it can be used as the next limit.
			EXPECT_EQ(r.err, "gwpool: pool refused: memory: " + std::to_string(need) +
			                         " bytes, more than --max-memory " +
			                         std::to_string(need - 1) + "\n")
			        << cmd;
			// Index 2 is the value after the command and --max-memory. With exactly the needed
			// size the pool must be built: the limit is inclusive.
			args[2] = std::to_string(need);
			r = run_with_input(tool, args, "alloc a\n");
			EXPECT_EQ(r.exit_status, 0) << cmd << r.err;
		}
	}
	ProgramResult r =
	        run_with_input(tool, {"plan", "10.0.0.0/30", "--max-memory", "1K", "--json"}, "");
	EXPECT_EQ(r.exit_status, 0);
	// K stands for 1024: the message gives the limit in bytes, 20 * 1024 = 20480. With --json the
	// refusal is an object on standard output, and the status is still 1.
	r = run_with_input(tool, {"plan", "10.0.0.0/24", "--max-memory", "20K", "--json"}, "");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "{\"refused\":\"memory: " + std::to_string(plan_memory({"10.0.0.0/24"})) +
	                         " bytes, more than --max-memory 20480\"}\n");
}

/*
 * The default: half of the machine's memory. An IPv6 /34 of /64s (2^30
 * members, some 80 GiB) would be killed by the kernel while it is filled;
 * it is refused before, with its figure, in plan and in the shell (which
 * then makes no store).
 */
TEST(GwpoolMaxMemory, DefaultIsHalfTheMachine)
{
	// A /34 divided into /64s has 2^(64-34) = 2^30 members. The cast makes the shift and the
	// products that follow 64 bits wide.
	const uint64_t members = (uint64_t)1 << 30;
	// The number of members is already a power of two, so there are as many buckets as members.
	const uint64_t need = sizeof(struct ippool) + members * sizeof(struct ippool_member) +
	                      members * sizeof(struct ippool_member *);
	// Physical pages times page size, halved: it must equal the tool's own default to the byte, as
	// the number is part of the message compared below.
	const uint64_t half =
	        (uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)sysconf(_SC_PAGE_SIZE) / 2;
	// Fatal, so on a machine whose half would hold such a pool the test ends before the tool is
	// started and begins to fill it.
	ASSERT_GT(need, half) << "a machine this large would build the pool";
	std::string store = (std::filesystem::temp_directory_path() /
	                     ("gwpool-big-" + std::to_string(getpid()) + ".db"))
	                            .string();
	// The third line adds a store to be created, for the check after the loop that the refusal
	// comes before any file is made.
	for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
	             {"plan", "2001:db8::/34"},
	             {"shell", "2001:db8::/34"},
	             {"shell", "2001:db8::/34", "--store", "sqlite:" + store, "--pool", "p",
	              "--create"}}) {
		ProgramResult r = run_with_input(tool, args, "alloc a\n");
		EXPECT_EQ(r.exit_status, 1) << args[0];
		EXPECT_EQ(r.out, "");
		// The remark in brackets belongs to the default limit; a limit given with --max-memory is
		// reported without it, as the test before this one expects.
		EXPECT_EQ(r.err, "gwpool: pool refused: memory: " + std::to_string(need) +
		                         " bytes, more than --max-memory " + std::to_string(half) +
		                         " (half of this machine's memory)\n");
	}
	EXPECT_FALSE(std::filesystem::exists(store));
}

/* Output that cannot be written (a full device): status 4 in every command, with the reason. */
TEST(GwpoolExit, OutputThatFailsExits4)
{
	// On Linux a write to /dev/full fails with ENOSPC, which is where "No space left on device"
	// comes from. The shell's message speaks of answers, the others of output, so the rows also
	// tell the two apart.
	struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	        {{"plan", "10.0.0.0/30"},
	         "gwpool: cannot write the output: No space left on device\n"},
	        {{"plan", "10.0.0.0/30", "--json"},
	         "gwpool: cannot write the output: No space left on device\n"},
	        {{"shell", "10.0.0.0/30"},
	         "gwpool: cannot write the answers: No space left on device\n"},
	        {{"--help"}, "gwpool: cannot write the output: No space left on device\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0]);
		// After -c and the script, sh takes the next word as $0 and the rest as "$@", so the
		// tool's path and arguments arrive without further quoting. exec puts the tool in the
		// place of sh, and its exit status is then the one seen. The here-document feeds one
		// alloc, so that shell has an answer to write; plan and --help have output without it.
		std::vector<std::string> args = {
		        "-c", "exec \"$0\" \"$@\" >/dev/full <<EOF\nalloc a\nEOF", tool};
		args.insert(args.end(), c.args.begin(), c.args.end());
		ProgramResult r = run_program("/bin/sh", args);
		EXPECT_EQ(r.exit_status, 4);
		EXPECT_EQ(r.err, c.err);
	}
}

} // namespace
