// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/* Pool construction, its limits, the dump and the address increment. */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/debug.h>
#include <gwcore/ippool.h>
#include "log_capture.h"
#include "pool_check.h"
#include "pool_helpers.h"
#include "run_program.h"

namespace
{

// Builds pools from tables of prefixes, flags and blacklists and compares sizes, list ends,
// addresses and log text with worked-out values. One table holds input that ippool_new() accepts,
// another holds input it must refuse with a message and a null pool. Further tests follow the
// printed dump while members are taken and given back, and step addresses by one to check the
// carry. Pools are built anew for each row and freed in the same round, and a log capture in each
// pool test makes unexpected messages count as failures.
const int both = IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST;

struct BuildCase {
	const char *dyn;  /* dynamic prefix text, nullptr for none */
	const char *stat; /* static range text, nullptr for none */
	int flags;
	std::vector<const char *> blacklist;
	// Dynamic and static members together.
	uint32_t listsize;
	// The smallest power of two that is not below listsize: 253 gives 256, 258 gives 512, and an
	// empty pool still has 1.
	uint32_t bucketcount;
	uint32_t dynamic;  /* dynamic members */
	const char *first; /* first and last dynamic member; nullptr without */
	const char *last;
	// The whole expected log, so an empty string means that nothing may be logged. A skipped
	// address is noted once, even when the blacklist repeats it.
	std::string notes; /* detail notes logged */
};

const BuildCase build_cases[] = {
        {"192.168.23.0/24", nullptr, 0, {}, 256, 256, 256, "192.168.23.0", "192.168.23.255", ""},
        {"192.168.23.0/24",
         nullptr,
         IPPOOL_SKIP_NETWORK,
         {},
         255,
         256,
         255,
         "192.168.23.1",
         "192.168.23.255",
         ""},
        {"192.168.23.0/24",
         nullptr,
         IPPOOL_SKIP_BROADCAST,
         {},
         255,
         256,
         255,
         "192.168.23.0",
         "192.168.23.254",
         ""},
        {"192.168.23.0/24", nullptr, both, {}, 254, 256, 254, "192.168.23.1", "192.168.23.254", ""},
        {"192.168.0.0/16",
         nullptr,
         both,
         {},
         65534,
         65536,
         65534,
         "192.168.0.1",
         "192.168.255.254",
         ""},
        {"192.168.23.0/24",
         nullptr,
         both,
         {"176.16.222.10/24", "192.168.23.1/24", "192.168.38.2/24"},
         253,
         256,
         253,
         "192.168.23.2",
         "192.168.23.254",
         "addr blacklisted from pool: 192.168.23.1\n"},
        /* Not masked: the slots run on from the address as written. */
        {"192.168.23.10/24", nullptr, 0, {}, 256, 256, 256, "192.168.23.10", "192.168.24.9", ""},
        {"10.0.0.0/32", nullptr, 0, {}, 1, 1, 1, "10.0.0.0", "10.0.0.0", ""},
        {"10.0.0.0/32", nullptr, IPPOOL_SKIP_NETWORK, {}, 0, 1, 0, nullptr, nullptr, ""},
        {"10.0.0.0/31", nullptr, both, {}, 0, 1, 0, nullptr, nullptr, ""},
        {"2001:DB8::/56", nullptr, 0, {}, 256, 256, 256, "2001:db8::", "2001:db8:0:ff::", ""},
        {"2001:db8::/64", nullptr, 0, {}, 1, 1, 1, "2001:db8::", "2001:db8::", ""},
        {"2001:db8::/62", nullptr, both, {}, 2, 2, 2, "2001:db8:0:1::", "2001:db8:0:2::", ""},
        /* IPv6 entries inside the prefix count once per /64; the last member stays inside. */
        {"2001:db8::/62",
         nullptr,
         0,
         {"2001:db8:0:1::5", "2001:db8:0:1::9", "2001:db8:0:9::1"},
         3,
         4,
         3,
         "2001:db8::",
         "2001:db8:0:3::",
         "addr blacklisted from pool: 2001:db8:0:1::\n"},
        {"2001:db8::/62",
         nullptr,
         both,
         {"2001:db8:0:1::1"},
         1,
         1,
         1,
         "2001:db8:0:2::",
         "2001:db8:0:2::",
         "addr blacklisted from pool: 2001:db8:0:1::\n"},
        /* Entries of the other family name no member. */
        {"10.0.0.0/30", nullptr, 0, {"a00:1::"}, 4, 4, 4, "10.0.0.0", "10.0.0.3", ""},
        {"2001:db8::/62", nullptr, 0, {"32.1.13.184"}, 4, 4, 4, "2001:db8::", "2001:db8:0:3::", ""},
        {"192.168.23.0/24",
         "10.1.0.0/24",
         0,
         {},
         512,
         512,
         256,
         "192.168.23.0",
         "192.168.23.255",
         ""},
        {nullptr, "10.0.0.0/8", 0, {}, 65536, 65536, 0, nullptr, nullptr, ""},
        {nullptr, "10.0.0.0/16", 0, {}, 65536, 65536, 0, nullptr, nullptr, ""},
        {nullptr, "10.0.0.0/17", 0, {}, 32768, 32768, 0, nullptr, nullptr, ""},
        {nullptr, "2001:db8:1::/120", 0, {}, 256, 256, 0, nullptr, nullptr, ""},
        {nullptr, "2001:db8:1::/64", 0, {}, 65536, 65536, 0, nullptr, nullptr, ""},
        /* A /64 just past the prefix takes nothing off the count. */
        {"2001:db8::/56",
         nullptr,
         0,
         {"2001:db8:0:100::1"},
         256,
         256,
         256,
         "2001:db8::",
         "2001:db8:0:ff::",
         ""},
        /* Nor one of the other family whose bytes 4 to 7 are a member's address (the IPv4
         * entry, past the reach, makes the sorted view be built). */
        {"10.0.0.0/30",
         nullptr,
         0,
         {"0:0:a00:1::", "10.0.0.200"},
         4,
         4,
         4,
         "10.0.0.0",
         "10.0.0.3",
         ""},
        /* Each IPv4 entry inside counts, repeats too: 15 free addresses give 13 members. */
        {"10.0.0.0/28",
         nullptr,
         0,
         {"10.0.0.3", "10.0.0.3", "10.0.0.3"},
         13,
         16,
         13,
         "10.0.0.0",
         "10.0.0.13",
         "addr blacklisted from pool: 10.0.0.3\n"},
        {"2001:db8::/56",
         "2001:db8:1::/127",
         0,
         {},
         258,
         512,
         256,
         "2001:db8::",
         "2001:db8:0:ff::",
         ""},
};

/* Ascending over the address bytes: filling never goes back. */
bool ascending(const struct ippool *pool, uint32_t n)
{
	// Starting at 1 gives each member a predecessor, and lists of 0 or 1 members pass without a
	// comparison.
	for (uint32_t i = 1; i < n; i++) {
		// Address bytes are in network order, so memcmp() agrees with numeric order. Equal
		// neighbours fail as well, which rules out duplicates. Only the 4 or 8 bytes that the
		// length covers are compared.
		if (memcmp(&pool->members[i - 1].addr.v6, &pool->members[i].addr.v6,
		           pool->members[i].addr.len) >= 0)
			return false;
	}
	return true;
}

// Each row is checked in steps: the log and the counts first, then the consistency of the whole
// pool through pool_check(), then the ends of the dynamic and static lists.
TEST(PoolNew, Table)
{
	for (const BuildCase &c : build_cases) {
		// Rows have no name, so a failure is traced by its prefixes and flags.
		SCOPED_TRACE(std::string(c.dyn ? c.dyn : "-") + " " + (c.stat ? c.stat : "-") +
		             " flags " + std::to_string(c.flags));
		struct in46_prefix dyn = c.dyn ? pfx(c.dyn) : in46_prefix{};
		struct in46_prefix stat = c.stat ? pfx(c.stat) : in46_prefix{};
		std::vector<struct in46_prefix> blacklist;
		for (const char *b : c.blacklist)
			blacklist.push_back(pfx(b));

		LogCapture log;
		// The notes on blacklisted addresses are detail messages, so the level for DIP is raised
		// before the pool is built.
		log.set_level(DIP, 1);
		struct ippool *pool = nullptr;
		// A missing part has to go in as nullptr. A pointer to a blank prefix would also give no
		// members, but would still set dynallowed or statallowed.
		ASSERT_EQ(ippool_new(&pool, c.dyn ? &dyn : nullptr, c.stat ? &stat : nullptr,
		                     c.flags, blacklist.data(), blacklist.size()),
		          0);
		ASSERT_NE(pool, nullptr);
		EXPECT_EQ(log.text(), c.notes);
		EXPECT_EQ(pool->listsize, c.listsize);
		EXPECT_EQ(pool->bucketcount, c.bucketcount);
		// bucketbits is the base 2 logarithm of the bucket count, for example 8 for 256 buckets.
		EXPECT_EQ(1u << pool->bucketbits, pool->bucketcount);
		EXPECT_EQ(pool->dynallowed, c.dyn != nullptr);
		EXPECT_EQ(pool->statallowed, c.stat != nullptr);
		EXPECT_EQ(pool_check(pool, c.dynamic), "");
		// Rows without dynamic members have no first address. The test also keeps c.dynamic - 1
		// from wrapping around at 0.
		if (c.first) {
			EXPECT_EQ(pool->firstdyn, &pool->members[0]);
			EXPECT_EQ(pool->lastdyn, &pool->members[c.dynamic - 1]);
			EXPECT_EQ(ntoa(pool->members[0].addr), c.first);
			EXPECT_EQ(ntoa(pool->members[c.dynamic - 1].addr), c.last);
			// An IPv6 member stands for a whole /64 and keeps 8 address bytes, not 16.
			EXPECT_EQ(pool->members[0].addr.len, strchr(c.first, ':') ? 8 : 4);
			EXPECT_TRUE(ascending(pool, c.dynamic));
		} else {
			EXPECT_EQ(pool->firstdyn, nullptr);
			EXPECT_EQ(pool->lastdyn, nullptr);
		}
		if (c.stat) {
			EXPECT_TRUE(identical_addr(pool->statnet, stat.addr));
			EXPECT_EQ(pool->statnetlen, stat.prefixlen);
			// Static members come straight after the dynamic ones in the array. With two /24
			// parts, slots 0 to 255 are dynamic and 256 to 511 static.
			EXPECT_EQ(pool->firststat, &pool->members[c.dynamic]);
			EXPECT_EQ(pool->laststat, &pool->members[c.listsize - 1]);
		} else {
			EXPECT_EQ(pool->statnet.len, 0);
			EXPECT_EQ(pool->statnetlen, 0u);
			EXPECT_EQ(pool->firststat, nullptr);
		}
		ippool_free(pool);
	}
}

// Tells a blank prefix from a missing one: neither adds members, but the blank one still marks its
// part as allowed.
TEST(PoolNew, BlankOrMissingParts)
{
	LogCapture log;
	struct in46_prefix blank = {};
	struct ippool *pool = nullptr;

	ASSERT_EQ(ippool_new(&pool, &blank, &blank, 0, nullptr, 0), 0);
	EXPECT_EQ(pool->listsize, 0u);
	// One bucket remains even without members.
	EXPECT_EQ(pool->bucketcount, 1u);
	EXPECT_EQ(pool->dynallowed, 1);
	EXPECT_EQ(pool->statallowed, 1);
	EXPECT_EQ(pool->statnet.len, 0);
	EXPECT_EQ(pool_check(pool), "");
	ippool_free(pool);

	ASSERT_EQ(ippool_new(&pool, nullptr, nullptr, 0, nullptr, 0), 0);
	EXPECT_EQ(pool->listsize, 0u);
	EXPECT_EQ(pool->bucketcount, 1u);
	EXPECT_EQ(pool->dynallowed, 0);
	EXPECT_EQ(pool->statallowed, 0);
	ippool_free(pool);
	EXPECT_EQ(log.text(), "");

	// Freeing no pool counts as success.
	EXPECT_EQ(ippool_free(nullptr), 0);
}

struct RefuseCase {
	struct in46_prefix dyn;  /* len 0: no dynamic argument */
	struct in46_prefix stat; /* len 0: no static argument */
	int flags;
	std::vector<struct in46_prefix> blacklist;
	// The complete log text, newline included.
	const char *message;
};

// Changes the length after the text is parsed, so that a case can hold one wider than its address,
// such as 33 for IPv4. Values must fit in 8 bits.
struct in46_prefix with_len(const char *text, unsigned int prefixlen)
{
	struct in46_prefix p = pfx(text);

	p.prefixlen = (uint8_t)prefixlen;
	return p;
}

// Keeps the bytes of an IPv4 address and changes only the length stored with them, to make
// addresses of no valid family.
struct in46_prefix odd_len(uint8_t len)
{
	struct in46_prefix p = pfx("10.0.0.0/24");

	p.addr.len = len;
	return p;
}

TEST(PoolNew, RefusesOutsideTheLimits)
{
	// Its address length of 0 is turned into a nullptr argument in the loop below.
	const struct in46_prefix none = {};
	const RefuseCase cases[] = {
	        {pfx("0.0.0.0/0"), none, 0, {}, "Dynamic prefix too short for a pool\n"},
	        {pfx("0.0.0.0/1"), none, 0, {}, "Dynamic prefix too short for a pool\n"},
	        {pfx("2001:db8::/33"), none, 0, {}, "Dynamic prefix too short for a pool\n"},
	        {pfx("::/0"), none, 0, {}, "Dynamic prefix too short for a pool\n"},
	        {pfx("2001:db8::/65"), none, 0, {}, "Dynamic IPv6 prefix longer than /64\n"},
	        {pfx("2001:db8::1/128"), none, 0, {}, "Dynamic IPv6 prefix longer than /64\n"},
	        {with_len("10.0.0.0", 33),
	         none,
	         0,
	         {},
	         "Dynamic prefix length above address width\n"},
	        {with_len("2001:db8::", 129),
	         none,
	         0,
	         {},
	         "Dynamic prefix length above address width\n"},
	        {none,
	         with_len("10.1.0.0", 40),
	         0,
	         {},
	         "Static prefix length above address width\n"},
	        {none,
	         with_len("2001:db8::", 200),
	         0,
	         {},
	         "Static prefix length above address width\n"},
	        {odd_len(5), none, 0, {}, "Dynamic address length not supported\n"},
	        {odd_len(200), none, 0, {}, "Dynamic address length not supported\n"},
	        {none, odd_len(8), 0, {}, "Static address length not supported\n"},
	        {pfx("10.0.0.0/32"),
	         none,
	         both,
	         {},
	         "Flags and blacklist take the dynamic count below 0\n"},
	        {pfx("10.0.0.0/31"),
	         none,
	         both,
	         {pfx("10.0.0.1")},
	         "Flags and blacklist take the dynamic count below 0\n"},
	        {pfx("2001:db8::/64"),
	         none,
	         both,
	         {},
	         "Flags and blacklist take the dynamic count below 0\n"},
	        {pfx("2001:db8::/64"),
	         none,
	         IPPOOL_SKIP_NETWORK,
	         {pfx("2001:db8::1")},
	         "Flags and blacklist take the dynamic count below 0\n"},
	        {pfx("10.0.0.0/24"),
	         none,
	         0,
	         {pfx("10.0.0.1"), odd_len(0)},
	         "Blacklist entry is not an IPv4 or IPv6 address\n"},
	        {pfx("2001:db8::/56"),
	         none,
	         0,
	         {odd_len(8)},
	         "Blacklist entry is not an IPv4 or IPv6 address\n"},
	        /* 2^30 dynamic members leave no room for a static part. */
	        {pfx("64.0.0.0/2"), pfx("10.1.0.0/24"), 0, {}, "Too many members for a pool\n"},
	        {pfx("2001:db8::/34"),
	         pfx("2001:db8:1::/127"),
	         0,
	         {},
	         "Too many members for a pool\n"},
	};

	for (const RefuseCase &c : cases) {
		// The case number comes from the distance to the start of the array, so c must stay a
		// reference. A copy would lie outside the array.
		SCOPED_TRACE("case " + std::to_string(&c - cases));
		LogCapture log;
		struct ippool dummy;
		// Starts out non-null, so that the check for nullptr below proves that the refused call
		// cleared it. The dummy itself is never read.
		struct ippool *pool = &dummy;

		EXPECT_EQ(ippool_new(&pool, c.dyn.addr.len ? &c.dyn : nullptr,
		                     c.stat.addr.len ? &c.stat : nullptr, c.flags,
		                     c.blacklist.data(), c.blacklist.size()),
		          -1);
		EXPECT_EQ(pool, nullptr);
		// Comparing the whole log also shows that a refusal gives just one message.
		EXPECT_EQ(log.text(), c.message);
	}
}

// Follows the two free lists through the printed text: as built, after one member of each kind is
// taken, and after the static one is given back.
TEST(PoolDump, DumpsListsAndUnits)
{
	LogCapture log;
	struct in46_prefix dyn = pfx("10.0.0.0/31");
	struct in46_prefix stat = pfx("10.1.0.0/31");
	struct ippool *pool;
	ASSERT_EQ(ippool_new(&pool, &dyn, &stat, 0, nullptr, 0), 0);

	auto dump = [&] {
		::testing::internal::CaptureStdout();
		ippool_printaddr(pool);
		// stdio may still hold the text in its buffer, so it is pushed out before the capture is
		// read.
		fflush(stdout);
		return split_lines(::testing::internal::GetCapturedStdout());
	};
	// Units are array indexes, and -1 stands for a null link. The two lists are separate: unit 1
	// ends the dynamic one and unit 2 starts the static one. Free static members have no address
	// yet and show UNDEFINED.
	EXPECT_EQ(dump(), (std::vector<std::string>{
	                          "ippool_printaddr",
	                          "Firstdyn 0",
	                          "Lastdyn 1",
	                          "Firststat 2",
	                          "Laststat 3",
	                          "Listsize 4",
	                          "Unit 0 inuse 0 prev -1 next 1 addr 10.0.0.0",
	                          "Unit 1 inuse 0 prev 0 next -1 addr 10.0.0.1",
	                          "Unit 2 inuse 0 prev -1 next 3 addr UNDEFINED",
	                          "Unit 3 inuse 0 prev 2 next -1 addr UNDEFINED",
	                  }));

	/* One of each in use, then the static one back at the tail, blank again. */
	struct ippool_member *d, *s;
	struct in46_addr any = ip("0.0.0.0");
	struct in46_addr want = ip("10.1.0.1");
	ASSERT_EQ(ippool_newip(pool, &d, &any, 0), 0);
	ASSERT_EQ(ippool_newip(pool, &s, &want, 1), 0);
	// A taken member has both links cleared, and inuse is 1 for dynamic and 2 for static. The
	// static address goes to the first free slot, unit 2, not to a slot worked out from the
	// address. The one member left on each list is both its first and its last.
	EXPECT_EQ(dump(), (std::vector<std::string>{
	                          "ippool_printaddr",
	                          "Firstdyn 1",
	                          "Lastdyn 1",
	                          "Firststat 3",
	                          "Laststat 3",
	                          "Listsize 4",
	                          "Unit 0 inuse 1 prev -1 next -1 addr 10.0.0.0",
	                          "Unit 1 inuse 0 prev -1 next -1 addr 10.0.0.1",
	                          "Unit 2 inuse 2 prev -1 next -1 addr 10.1.0.1",
	                          "Unit 3 inuse 0 prev -1 next -1 addr UNDEFINED",
	                  }));
	ASSERT_EQ(ippool_freeip(pool, s), 0);
	std::vector<std::string> after = dump();
	ASSERT_EQ(after.size(), 10u);
	// The freed member joins behind unit 3 instead of returning to the front, so the list now runs
	// from 3 to 2.
	EXPECT_EQ(after[3], "Firststat 3");
	EXPECT_EQ(after[4], "Laststat 2");
	EXPECT_EQ(after[8], "Unit 2 inuse 0 prev 3 next -1 addr UNDEFINED");
	EXPECT_EQ(after[9], "Unit 3 inuse 0 prev -1 next 2 addr UNDEFINED");
	EXPECT_EQ(log.text(), "");
	ippool_free(pool);
}

struct IncCase {
	struct in46_addr in;
	struct in46_addr out;
};

TEST(PoolIn46aInc, Table)
{
	struct in46_addr none = {};
	struct in46_addr junk = {};
	// The length stays 0 while a byte is set, to show that the length alone decides what is
	// changed.
	junk.v6.s6_addr[0] = 0x42;
	const IncCase cases[] = {
	        {ip("10.0.0.255"), ip("10.0.1.0")},
	        {ip("10.0.0.1"), ip("10.0.0.2")},
	        {ip("255.255.255.255"), ip("0.0.0.0")},
	        {ip64("2001:db8:0:ff::"), ip64("2001:db8:0:100::")},
	        /* Bytes beyond the length are left alone. */
	        {ip64("2001:db8:0:ff::1"), ip64("2001:db8:0:100::1")},
	        {ip64("ffff:ffff:ffff:ffff:1::"), ip64("::1:0:0:0")},
	        {ip("::ffff"), ip("::1:0")},
	        {ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), ip("::")},
	        {none, none},
	        {junk, junk},
	};
	for (const IncCase &c : cases) {
		// Works on a copy, so that the message can still show the input.
		struct in46_addr a = c.in;

		in46a_inc(&a);
		EXPECT_TRUE(identical_addr(a, c.out)) << ntoa(c.in) << " became " << ntoa(a);
	}
}

} // namespace
