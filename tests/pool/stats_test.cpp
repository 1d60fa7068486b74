// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The pool's statistics, the walk over its members in use and their text.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "log_capture.h"
#include "pool_check.h"
#include "pool_helpers.h"

namespace
{

/* The counters of a record as one comparable, printable row. */
struct counts {
	// The fields stand in the order the expected rows are written in: members, in use and peaks as
	// dynamic/static pairs, then allocations, releases and failed releases, then the five refusal
	// counts. A row in braces fills them by position, so a field moved or inserted here shifts
	// every expected row in the tests below.
	uint64_t dyn, stat, dynuse, statuse, dynpeak, statpeak, allocs, releases, relfail;
	// Each r field counts the requests refused with that negative result, so r204 goes up by one
	// for every -204. The first one, refused, counts -1.
	uint64_t refused, r200, r204, r211, r220;

	bool operator==(const counts &) const = default;
};

counts counts_of(const struct ippool_stats &s)
{
	// Filled by position: this list must keep the field order of counts. All of them are plain
	// numbers, so two swapped entries would still compile.
	return {s.dynamic_members,
	        s.static_members,
	        s.dynamic_in_use,
	        s.static_in_use,
	        s.dynamic_peak,
	        s.static_peak,
	        s.allocations,
	        s.releases,
	        s.release_failures,
	        s.refused,
	        s.service_not_supported,
	        s.system_failure,
	        s.all_dynamic_addresses_occupied,
	        s.unknown_pdp_address_or_type};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// counts. A failed comparison then prints named figures instead of raw bytes.
void PrintTo(const counts &c, std::ostream *os)
{
	*os << "members " << c.dyn << "/" << c.stat << " in use " << c.dynuse << "/" << c.statuse
	    << " peaks " << c.dynpeak << "/" << c.statpeak << " alloc " << c.allocs << " rel "
	    << c.releases << " relfail " << c.relfail << " refusals -1:" << c.refused
	    << " -200:" << c.r200 << " -204:" << c.r204 << " -211:" << c.r211 << " -220:" << c.r220;
}

// Each test gets a fresh fixture with no pool. It calls build() first, changes the pool through
// take() and ippool_freeip(), and compares now() with a whole row, so a counter that moves when it
// should not fails the test too.
class PoolStats : public ::testing::Test
{
      protected:
	void TearDown() override
	{
		// Frees whatever pool the field still holds, also after a failed ASSERT. A test that frees
		// the pool itself must therefore set the field to null.
		ippool_free(pool);
	}

	// A null dyn or stat text builds a pool without that part.
	void build(const char *dyn, const char *stat, int flags = 0,
	           const std::vector<const char *> &black = {})
	{
		// The zeroed prefix is only a placeholder: for a null text the call below passes a null
		// pointer, not this value.
		struct in46_prefix d = dyn ? pfx(dyn) : in46_prefix{};
		struct in46_prefix s = stat ? pfx(stat) : in46_prefix{};
		std::vector<struct in46_prefix> bl;
		for (const char *b : black)
			bl.push_back(pfx(b));
		// A failed ASSERT here returns from build() only; the test that called it runs on.
		ASSERT_EQ(ippool_new(&pool, dyn ? &d : nullptr, stat ? &s : nullptr, flags,
		                     bl.data(), bl.size()),
		          0);
	}

	counts now()
	{
		struct ippool_stats st;
		// The pattern makes a counter the library leaves unwritten show up as a huge number
		// instead of a plausible 0. The size is set after it because the call reads that field to
		// learn how large the record is.
		memset(&st, 0xa5, sizeof(st));
		st.size = sizeof(st);
		EXPECT_EQ(ippool_stats(pool, &st), 0);
		EXPECT_EQ(st.size, sizeof(st));
		return counts_of(st);
	}

	int take(const char *addr, int wantstatic, struct ippool_member **out = nullptr)
	{
		struct in46_addr a = ip(addr);
		struct ippool_member *m = nullptr;
		int rc = ippool_newip(pool, &m, &a, wantstatic);
		if (out)
			*out = m;
		return rc;
	}

	LogCapture log;
	struct ippool *pool = nullptr;
};

/* What construction gives: the two parts' sizes, every other count 0. */
TEST_F(PoolStats, MembersOfEachPartAfterConstruction)
{
	struct Case {
		const char *name, *dyn, *stat;
		int flags;
		std::vector<const char *> black;
		uint64_t dyn_members, stat_members;
	};
	const std::vector<Case> cases = {
	        {"IPv4 /24", "10.0.0.0/24", nullptr, 0, {}, 256, 0},
	        {"both ends skipped",
	         "10.0.0.0/24",
	         nullptr,
	         IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST,
	         {},
	         254,
	         0},
	        {"blacklist inside and outside",
	         "10.0.0.0/28",
	         nullptr,
	         0,
	         {"10.0.0.3", "10.0.0.9", "10.9.0.1"},
	         14,
	         0},
	        {"static range", "10.0.0.0/30", "10.1.0.0/28", 0, {}, 4, 16},
	        {"static part only", nullptr, "10.1.0.0/29", 0, {}, 0, 8},
	        {"IPv6 /56 of /64s", "2001:db8::/56", nullptr, IPPOOL_SKIP_NETWORK, {}, 255, 0},
	        {"IPv6 with an IPv6 static range",
	         "2001:db8::/60",
	         "2001:db8:1::/124",
	         0,
	         {},
	         16,
	         16},
	        {"no prefix at all", nullptr, nullptr, 0, {}, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		build(c.dyn, c.stat, c.flags, c.black);
		EXPECT_EQ(now(), (counts{c.dyn_members, c.stat_members, 0, 0, 0, 0, 0, 0, 0, 0, 0,
		                         0, 0, 0}));
		// Each case needs its own pool; the null keeps TearDown() from freeing the last one a
		// second time.
		ippool_free(pool);
		pool = nullptr;
	}
}

/* Every kind of request and release, each step's effect on the counters. */
TEST_F(PoolStats, EachResultCountsWhereItBelongs)
{
	build("10.0.0.0/30", "10.1.0.0/31");
	// Members handed out and not yet released, oldest first. The release steps pick from it by
	// position.
	std::vector<struct ippool_member *> held;
	struct Step {
		// Not only a label: among the rows without an address, the text "release dynamic" selects
		// the dynamic release, and any other text the static one.
		const char *what;
		const char *addr; /* request; NULL: release the member held last */
		int wantstatic;
		int rc;
		counts after;
	};
	// The rows build on each other, so one added or moved changes all the totals after it. The
	// pool has 4 dynamic and 2 static members. A refusal moves just its own counter: "static in
	// use" and "static naming none" both give -204 and take that count to 1 and then 2, while
	// allocations stay at 3.
	const std::vector<Step> steps = {
	        {"dynamic", "0.0.0.0", 0, 0, {4, 2, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
	        {"named dynamic", "10.0.0.3", 0, 0, {4, 2, 2, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
	        {"static", "10.1.0.1", 1, 0, {4, 2, 2, 1, 2, 1, 3, 0, 0, 0, 0, 0, 0, 0}},
	        {"static in use", "10.1.0.1", 1, -204, {4, 2, 2, 1, 2, 1, 3, 0, 0, 0, 0, 1, 0, 0}},
	        {"static naming none",
	         "0.0.0.0",
	         1,
	         -204,
	         {4, 2, 2, 1, 2, 1, 3, 0, 0, 0, 0, 2, 0, 0}},
	        {"out of range", "10.2.0.1", 1, -1, {4, 2, 2, 1, 2, 1, 3, 0, 0, 1, 0, 2, 0, 0}},
	        {"wrong family", "::", 0, -220, {4, 2, 2, 1, 2, 1, 3, 0, 0, 1, 0, 2, 0, 1}},
	        {"third dynamic", "0.0.0.0", 0, 0, {4, 2, 3, 1, 3, 1, 4, 0, 0, 1, 0, 2, 0, 1}},
	        {"last dynamic", "0.0.0.0", 0, 0, {4, 2, 4, 1, 4, 1, 5, 0, 0, 1, 0, 2, 0, 1}},
	        {"exhausted", "0.0.0.0", 0, -211, {4, 2, 4, 1, 4, 1, 5, 0, 0, 1, 0, 2, 1, 1}},
	        {"release dynamic", nullptr, 0, 0, {4, 2, 3, 1, 4, 1, 5, 1, 0, 1, 0, 2, 1, 1}},
	        {"release static", nullptr, 0, 0, {4, 2, 3, 0, 4, 1, 5, 2, 0, 1, 0, 2, 1, 1}},
	        {"static again", "10.1.0.0", 1, 0, {4, 2, 3, 1, 4, 1, 6, 2, 0, 1, 0, 2, 1, 1}},
	        {"second static", "10.1.0.1", 1, 0, {4, 2, 3, 2, 4, 2, 7, 2, 0, 1, 0, 2, 1, 1}},
	        {"static in use again",
	         "10.1.0.1",
	         1,
	         -204,
	         {4, 2, 3, 2, 4, 2, 7, 2, 0, 1, 0, 3, 1, 1}},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		if (s.addr) {
			struct ippool_member *m = nullptr;
			ASSERT_EQ(take(s.addr, s.wantstatic, &m), s.rc);
			if (s.rc == 0)
				held.push_back(m);
		} else if (s.what == std::string("release dynamic")) {
			// The oldest entry, the member from the first dynamic request.
			ASSERT_EQ(ippool_freeip(pool, held[0]), 0);
			held.erase(held.begin());
		} else {
			ASSERT_EQ(ippool_freeip(pool, held[1]), 0);
			held.erase(held.begin() + 1);
		}
		EXPECT_EQ(now(), s.after);
		ASSERT_EQ(pool_check(pool, 4), "");
	}
}

TEST_F(PoolStats, RefusalsOfPoolsWithoutAPartAndOfReleases)
{
	build(nullptr, "10.1.0.0/31");
	// Without a dynamic part every dynamic request ends in -200, even the next one, which names an
	// address of the static range.
	EXPECT_EQ(take("0.0.0.0", 0), -200);
	EXPECT_EQ(take("10.1.0.0", 0), -200);
	struct ippool_member *m = nullptr;
	ASSERT_EQ(take("10.1.0.0", 1, &m), 0);
	ASSERT_EQ(ippool_freeip(pool, m), 0);
	/* Twice: refused, counted apart from the allocation refusals. */
	EXPECT_EQ(ippool_freeip(pool, m), -1);
	// A value that is neither free (0), dynamic (1) nor static (2) must be refused like a free
	// member. The 0 is put back afterwards because the member is already on the free list.
	m->inuse = 7;
	EXPECT_EQ(ippool_freeip(pool, m), -1);
	m->inuse = 0;
	// Two -200 refusals, one static member taken and given back, and two failed releases. The
	// static peak stays at 1 with nothing in use, and the -1 count stays 0 although both failed
	// releases returned -1.
	EXPECT_EQ(now(), (counts{0, 2, 0, 0, 0, 1, 1, 1, 2, 0, 2, 0, 0, 0}));

	/* No address at all is a plain refusal. */
	EXPECT_EQ(ippool_newip(pool, &m, nullptr, 0), -1);
	EXPECT_EQ(now().refused, 1u);
}

/* The peaks stay after releases; a reset starts the counts from what is held. */
TEST_F(PoolStats, PeaksAndReset)
{
	build("10.0.0.0/29", "10.1.0.0/30");
	std::vector<struct ippool_member *> dyn(5), stat(2);
	for (auto &m : dyn)
		ASSERT_EQ(take("0.0.0.0", 0, &m), 0);
	ASSERT_EQ(take("10.1.0.1", 1, &stat[0]), 0);
	ASSERT_EQ(take("10.1.0.2", 1, &stat[1]), 0);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(ippool_freeip(pool, dyn[i]), 0);
	ASSERT_EQ(ippool_freeip(pool, stat[0]), 0);
	EXPECT_EQ(take("9.9.9.9", 1), -1);
	// 5 dynamic and 2 static members taken make 7 allocations; 3 and 1 given back make 4 releases
	// and leave 2 and 1 in use. The peaks keep 5 and 2.
	EXPECT_EQ(now(), (counts{8, 4, 2, 1, 5, 2, 7, 4, 0, 1, 0, 0, 0, 0}));

	EXPECT_EQ(ippool_stats_reset(pool), 0);
	// The peaks restart at the 2 and 1 members still held, not at 0, since a peak below the number
	// in use would be wrong at once.
	EXPECT_EQ(now(), (counts{8, 4, 2, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
	/* Releasing members held from before the reset: releases without allocations. */
	ASSERT_EQ(ippool_freeip(pool, dyn[3]), 0);
	ASSERT_EQ(ippool_freeip(pool, stat[1]), 0);
	// Releases now exceed allocations, so after a reset the number in use cannot be worked out as
	// allocations less releases.
	EXPECT_EQ(now(), (counts{8, 4, 1, 0, 2, 1, 0, 2, 0, 0, 0, 0, 0, 0}));
	ASSERT_EQ(take("0.0.0.0", 0, &dyn[0]), 0);
	ASSERT_EQ(take("0.0.0.0", 0, &dyn[1]), 0);
	ASSERT_EQ(take("0.0.0.0", 0, &dyn[2]), 0);
	// One dynamic member was still held, so three more make 4 in use and lift the peak from 2 to
	// 4.
	EXPECT_EQ(now(), (counts{8, 4, 4, 0, 4, 1, 3, 2, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(pool_check(pool, 8), "");
	// A null pool is accepted here, whereas ippool_stats() refuses one with -1.
	EXPECT_EQ(ippool_stats_reset(nullptr), 0);
}

/* The record's own size decides what is filled; too small or missing pieces are refused. */
TEST_F(PoolStats, VersionedRecord)
{
	build("10.0.0.0/30", nullptr);
	ASSERT_EQ(take("0.0.0.0", 0), 0);

	// Stands for a caller whose record has grown by a field after the ones this library fills.
	struct Larger {
		struct ippool_stats st;
		uint64_t later;
	} big;
	memset(&big, 0x5a, sizeof(big));
	big.st.size = sizeof(big);
	ASSERT_EQ(ippool_stats(pool, &big.st), 0);
	// The size comes back as the part that was filled, which tells the caller that the later field
	// holds nothing.
	EXPECT_EQ(big.st.size, sizeof(struct ippool_stats));
	EXPECT_EQ(big.st.dynamic_in_use, 1u);
	EXPECT_EQ(big.later, 0x5a5a5a5a5a5a5a5au)
	        << "a field the library does not know was written";

	struct ippool_stats st;
	// No size at all, room for the size field alone, and one byte short of the smallest accepted
	// record. A refusal must leave both the size and the counters as they were.
	for (size_t size : {(size_t)0, sizeof(size_t), IPPOOL_STATS_SIZE_V1 - 1}) {
		SCOPED_TRACE(size);
		memset(&st, 0x5a, sizeof(st));
		st.size = size;
		EXPECT_EQ(ippool_stats(pool, &st), -1);
		EXPECT_EQ(st.size, size);
		EXPECT_EQ(st.dynamic_members, 0x5a5a5a5a5a5a5a5au);
	}
	st.size = sizeof(st);
	EXPECT_EQ(ippool_stats(nullptr, &st), -1);
	EXPECT_EQ(ippool_stats(pool, nullptr), -1);
}

/* The addresses of the walk, as texts, in the order visited. */
std::vector<std::string> walk(const struct ippool *pool)
{
	// A null cursor starts the walk; each member returned is the cursor for the next call, until
	// null ends it.
	std::vector<std::string> seen;
	for (struct ippool_member *m = ippool_inuse_next(pool, nullptr); m;
	     m = ippool_inuse_next(pool, m))
		seen.push_back(ntoa(m->addr));
	return seen;
}

TEST_F(PoolStats, WalkVisitsTheMembersInUseInSlotOrder)
{
	build("10.0.0.0/29", "10.1.0.0/30");
	EXPECT_EQ(walk(pool), std::vector<std::string>{});
	/* Static first, then dynamic ones out of address order: the walk goes by slot. */
	ASSERT_EQ(take("10.1.0.3", 1), 0);
	ASSERT_EQ(take("10.1.0.1", 1), 0);
	ASSERT_EQ(take("10.0.0.6", 0), 0);
	ASSERT_EQ(take("10.0.0.2", 0), 0);
	ASSERT_EQ(take("10.0.0.7", 0), 0);
	EXPECT_EQ(walk(pool), (std::vector<std::string>{"10.0.0.2", "10.0.0.6", "10.0.0.7",
	                                                "10.1.0.3", "10.1.0.1"}));

	/* A pointer that is no member of this pool ends the walk. */
	struct ippool_member other = {};
	EXPECT_EQ(ippool_inuse_next(pool, &other), nullptr);
	// One byte into slot 1: within the member array but not at the start of a slot, so a range
	// check alone would not catch it.
	const char *inside = reinterpret_cast<const char *>(&pool->members[1]) + 1;
	EXPECT_EQ(ippool_inuse_next(pool, reinterpret_cast<const struct ippool_member *>(inside)),
	          nullptr);
	// Nothing follows the last slot.
	EXPECT_EQ(ippool_inuse_next(pool, &pool->members[pool->listsize - 1]), nullptr);
	EXPECT_EQ(ippool_inuse_next(nullptr, nullptr), nullptr);
}

/* The documented rule: the cursor is a slot, so the pool may change behind and ahead of it. */
TEST_F(PoolStats, WalkWhileThePoolChanges)
{
	build("10.0.0.0/29", nullptr);
	std::vector<struct ippool_member *> m(6);
	for (auto &x : m)
		ASSERT_EQ(take("0.0.0.0", 0, &x), 0);

	/* Releasing every member as it is visited: each visited once, all released. */
	std::vector<std::string> seen;
	for (struct ippool_member *x = ippool_inuse_next(pool, nullptr); x;
	     x = ippool_inuse_next(pool, x)) {
		seen.push_back(ntoa(x->addr));
		// The released member is still the cursor for the next step. That works because its slot
		// position is used, not its place in a list.
		ASSERT_EQ(ippool_freeip(pool, x), 0);
	}
	EXPECT_EQ(seen.size(), 6u);
	EXPECT_EQ(walk(pool), std::vector<std::string>{});

	/* Ahead of the cursor a new member is visited, behind it not; a released one ahead is not.
	 */
	ASSERT_EQ(take("10.0.0.2", 0, &m[2]), 0);
	ASSERT_EQ(take("10.0.0.4", 0, &m[4]), 0);
	ASSERT_EQ(take("10.0.0.6", 0, &m[6 - 1]), 0);
	seen.clear();
	for (struct ippool_member *x = ippool_inuse_next(pool, nullptr); x;
	     x = ippool_inuse_next(pool, x)) {
		seen.push_back(ntoa(x->addr));
		if (seen.size() == 1) {
			ASSERT_EQ(take("10.0.0.1", 0), 0);
			ASSERT_EQ(take("10.0.0.7", 0), 0);
			ASSERT_EQ(ippool_freeip(pool, m[4]), 0);
		}
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.2", "10.0.0.6", "10.0.0.7"}));
}

/* The text for these counts, with a label that needs every escape. */
const char golden[] = R"(# HELP gwcore_pool_members Members of the pool by part.
# TYPE gwcore_pool_members gauge
gwcore_pool_members{pool="a\"b\\c\nd",part="dynamic"} 4
gwcore_pool_members{pool="a\"b\\c\nd",part="static"} 2
# HELP gwcore_pool_members_in_use Members in use by part.
# TYPE gwcore_pool_members_in_use gauge
gwcore_pool_members_in_use{pool="a\"b\\c\nd",part="dynamic"} 1
gwcore_pool_members_in_use{pool="a\"b\\c\nd",part="static"} 1
# HELP gwcore_pool_members_in_use_peak Highest number of members in use by part since the last reset.
# TYPE gwcore_pool_members_in_use_peak gauge
gwcore_pool_members_in_use_peak{pool="a\"b\\c\nd",part="dynamic"} 2
gwcore_pool_members_in_use_peak{pool="a\"b\\c\nd",part="static"} 1
# HELP gwcore_pool_allocations_total Members handed out.
# TYPE gwcore_pool_allocations_total counter
gwcore_pool_allocations_total{pool="a\"b\\c\nd"} 3
# HELP gwcore_pool_releases_total Members given back.
# TYPE gwcore_pool_releases_total counter
gwcore_pool_releases_total{pool="a\"b\\c\nd"} 1
# HELP gwcore_pool_release_failures_total Releases refused.
# TYPE gwcore_pool_release_failures_total counter
gwcore_pool_release_failures_total{pool="a\"b\\c\nd"} 1
# HELP gwcore_pool_refusals_total Allocation requests refused by cause.
# TYPE gwcore_pool_refusals_total counter
gwcore_pool_refusals_total{pool="a\"b\\c\nd",cause="refused"} 1
gwcore_pool_refusals_total{pool="a\"b\\c\nd",cause="service_not_supported"} 0
gwcore_pool_refusals_total{pool="a\"b\\c\nd",cause="system_failure"} 1
gwcore_pool_refusals_total{pool="a\"b\\c\nd",cause="all_dynamic_addresses_occupied"} 0
gwcore_pool_refusals_total{pool="a\"b\\c\nd",cause="unknown_pdp_address_or_type"} 1
)";

TEST_F(PoolStats, TextExposition)
{
	build("10.0.0.0/30", "10.1.0.0/31");
	// The calls below lead to the golden figures: three allocations with a dynamic peak of 2, one
	// refusal each of -204, -1 and -220, then a released, which leaves one dynamic member in use,
	// and its second release refused.
	struct ippool_member *a = nullptr, *b = nullptr;
	ASSERT_EQ(take("0.0.0.0", 0, &a), 0);
	ASSERT_EQ(take("0.0.0.0", 0, &b), 0);
	ASSERT_EQ(take("10.1.0.1", 1), 0);
	ASSERT_EQ(take("10.1.0.1", 1), -204);
	ASSERT_EQ(take("10.7.0.1", 1), -1);
	ASSERT_EQ(take("::", 0), -220);
	ASSERT_EQ(ippool_freeip(pool, a), 0);
	ASSERT_EQ(ippool_freeip(pool, a), -1);

	struct ippool_stats st = {};
	st.size = sizeof(st);
	ASSERT_EQ(ippool_stats(pool, &st), 0);
	// Seven characters: the quote, the backslash and the newline each become two in the text. The
	// golden text is a raw string, so its \n inside a label is a backslash and an n. The size
	// macro takes the unescaped length.
	const char *label = "a\"b\\c\nd";
	std::vector<char> buf(IPPOOL_STATS_TEXT_SIZE(strlen(label)));
	int n = ippool_stats_format(&st, label, buf.data(), buf.size());
	EXPECT_EQ(std::string(buf.data()), golden);
	// The result is the text's length without its NUL.
	ASSERT_EQ(n, (int)strlen(golden));
}

/* Never a partial text: it fits with its NUL, or the buffer holds the empty text. */
TEST_F(PoolStats, TextLengthRules)
{
	build("10.0.0.0/30", nullptr);
	struct ippool_stats st = {};
	st.size = sizeof(st);
	ASSERT_EQ(ippool_stats(pool, &st), 0);
	// Ample room for a one-letter label; the text and length obtained here are the reference for
	// the cases below.
	std::vector<char> whole(4096);
	const int len = ippool_stats_format(&st, "p", whole.data(), whole.size());
	ASSERT_GT(len, 0);

	struct Case {
		size_t size;
		int rc;
		const char *first; /* what the buffer starts with; NULL: the whole text */
	};
	// The smallest buffer that works is the length plus one for the NUL. One byte less is refused,
	// and a size of 1 has room for just the empty text.
	const std::vector<Case> cases = {
	        {(size_t)len + 1, len, nullptr},
	        {(size_t)len, -1, ""},
	        {10, -1, ""},
	        {1, -1, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		// Sixteen bytes more than the size passed on, so that a write beyond that size lands on a
		// '#' and is noticed.
		std::vector<char> buf(c.size + 16, '#');
		EXPECT_EQ(ippool_stats_format(&st, "p", buf.data(), c.size), c.rc);
		EXPECT_STREQ(buf.data(), c.first ? c.first : whole.data());
		/* Past the text (or the empty text) nothing is touched. */
		size_t used = c.first ? 1 : (size_t)len + 1;
		// For a refused size this starts at byte 1, so it also catches a text that was partly
		// written and then cut off by a NUL at the front.
		for (size_t i = used; i < buf.size(); i++)
			ASSERT_EQ(buf[i], '#') << "byte " << i << " written";
	}
	// With size 0 there is no room even for the NUL, so nothing may be written.
	char untouched = '#';
	EXPECT_EQ(ippool_stats_format(&st, "p", &untouched, 0), -1);
	EXPECT_EQ(untouched, '#');
	EXPECT_EQ(ippool_stats_format(nullptr, "p", whole.data(), whole.size()), -1);
	EXPECT_EQ(ippool_stats_format(&st, nullptr, whole.data(), whole.size()), -1);
	EXPECT_EQ(ippool_stats_format(&st, "p", nullptr, 10), -1);
	struct ippool_stats small = st;
	// The formatter checks the record's size too, with the same lower limit as ippool_stats().
	small.size = IPPOOL_STATS_SIZE_V1 - 1;
	EXPECT_EQ(ippool_stats_format(&small, "p", whole.data(), whole.size()), -1);
}

/* The size macro holds the longest text: every counter at its widest, a label all escapes. */
TEST_F(PoolStats, TextSizeBoundHoldsTheWidestText)
{
	struct ippool_stats st;
	// All bits set gives every 64-bit counter its largest value, 18446744073709551615, which is 20
	// digits. The size field is overwritten as well and has to be set again.
	memset(&st, 0xff, sizeof(st));
	st.size = sizeof(st);
	for (size_t labellen : {(size_t)0, (size_t)1, (size_t)100, (size_t)5000}) {
		SCOPED_TRACE(labellen);
		// Each quote is escaped to two bytes and the label appears on all 14 sample lines, so 5000
		// quotes take 10000 bytes on each of them.
		std::string label(labellen, '"');
		std::vector<char> buf(IPPOOL_STATS_TEXT_SIZE(labellen));
		int n = ippool_stats_format(&st, label.c_str(), buf.data(), buf.size());
		// A buffer that is too small gives -1, so a positive result shows that the macro's size
		// was enough.
		EXPECT_GT(n, 0);
		EXPECT_NE(std::string(buf.data()).find("18446744073709551615\n"),
		          std::string::npos);
	}
}

} // namespace
