// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * A long random sequence of requests and releases against a model of the
 * two free lists: every result and every member handed out must be the
 * model's, refusals must leave the pool as it was, and after every step each
 * member must be in exactly one place and the hash hold exactly what it
 * should.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "log_capture.h"
#include "pool_check.h"
#include "pool_helpers.h"

namespace
{

struct PoolSetup {
	const char *name;
	const char *dyn;
	int flags;
	std::vector<const char *> blacklist;
	const char *stat;
	uint32_t dynamic; /* dynamic members the pool must get */
	uint32_t statics;
	/* Addresses of the static range and outside both parts, from an index. */
	std::string (*static_addr)(unsigned int i);
	std::string (*outside_addr)(unsigned int i);
	bool v6;
};

std::string v4_static(unsigned int i)
{
	return "10.1.0." + std::to_string(i);
}
std::string v4_outside(unsigned int i)
{
	return "10.9.0." + std::to_string(i);
}
std::string v6_static(unsigned int i)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "2001:db8:1::%x", i);
	return buf;
}
std::string v6_outside(unsigned int i)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "2001:db8:9::%x", i);
	return buf;
}

const PoolSetup setups[] = {
        {"IPv4",
         "10.0.0.0/26",
         IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST,
         {"10.0.0.7", "10.0.0.40", "10.7.0.1"},
         "10.1.0.0/27",
         60,
         32,
         v4_static,
         v4_outside,
         false},
        {"IPv6",
         "2001:db8::/58",
         IPPOOL_SKIP_NETWORK,
         {"2001:db8:0:5::1", "2001:db8:0:5::2"},
         "2001:db8:1::/123",
         62,
         32,
         v6_static,
         v6_outside,
         true},
};

void PrintTo(const PoolSetup &setup, std::ostream *os)
{
	*os << setup.name;
}

class PoolRandomSequence : public ::testing::TestWithParam<PoolSetup>
{
};

/* The model's expectation of one step. */
struct Expect {
	int rc;
	struct ippool_member *member;
	const char *message;
};

TEST_P(PoolRandomSequence, MatchesTheModel)
{
	const PoolSetup &su = GetParam();
	struct in46_prefix dyn = pfx(su.dyn);
	struct in46_prefix stat = pfx(su.stat);
	std::vector<struct in46_prefix> blacklist;
	for (const char *b : su.blacklist)
		blacklist.push_back(pfx(b));

	LogCapture log;
	struct ippool *pool;
	ASSERT_EQ(ippool_new(&pool, &dyn, &stat, su.flags, blacklist.data(), blacklist.size()), 0);
	ASSERT_EQ(pool->listsize, su.dynamic + su.statics);
	ASSERT_EQ(pool_check(pool, su.dynamic), "");

	std::deque<struct ippool_member *> dynfree, statfree;
	for (uint32_t i = 0; i < su.dynamic; i++)
		dynfree.push_back(&pool->members[i]);
	for (uint32_t i = su.dynamic; i < pool->listsize; i++)
		statfree.push_back(&pool->members[i]);
	std::vector<const struct ippool_member *> held;

	std::mt19937 rng(20240611);
	auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
	/* Phases that mostly fill and mostly drain the pool, by the weight of releases. */
	std::discrete_distribution<int> filling({2, 2, 1, 2, 1, 3, 1});
	std::discrete_distribution<int> draining({2, 2, 1, 2, 1, 14, 1});
	auto list = [](struct ippool_member *m) {
		std::deque<struct ippool_member *> out;
		for (; m && out.size() <= 1000; m = m->next)
			out.push_back(m);
		return out;
	};
	unsigned int counts[7] = {};
	unsigned int dry = 0;

	for (int step = 0; step < 20000; step++) {
		SCOPED_TRACE("step " + std::to_string(step));
		int op = (step / 500) % 2 ? draining(rng) : filling(rng);
		struct in46_addr req = {};
		int wantstatic = 0;
		Expect want = {0, nullptr, ""};
		struct ippool_member *release = nullptr;

		switch (op) {
		case 0: /* dynamic, naming nothing */
		case 1: /* dynamic, naming a dynamic member's address (free or not) */
		case 2: /* dynamic, naming an address outside the pool */
			if (op == 0) {
				req.len = su.v6 ? (pick(2) ? 16 : 8) : 4;
			} else if (op == 1) {
				struct ippool_member *target = &pool->members[pick(su.dynamic)];
				req = target->addr;
				if (su.v6) {
					/* A full address inside the /64. */
					req.len = 16;
					req.v6.s6_addr[15] = (uint8_t)(1 + pick(255));
				}
				if (!target->inuse) {
					want.member = target;
					break;
				}
			} else {
				req = ip(su.outside_addr((unsigned int)pick(200)).c_str());
			}
			if (dynfree.empty()) {
				want = {-211, nullptr, "No more IP addresses available\n"};
				dry++;
			} else
				want.member = dynfree.front();
			break;
		case 3: { /* static, naming an address of the range */
			req = ip(su.static_addr((unsigned int)pick(su.statics)).c_str());
			wantstatic = 1;
			auto in_use = std::find_if(held.begin(), held.end(), [&](const auto *m) {
				return m->inuse == 2 && identical_addr(m->addr, req);
			});
			if (in_use != held.end())
				want = {-204, nullptr, "IP address allready in use\n"};
			else
				want.member = statfree.front();
			break;
		}
		case 4: /* static, outside the range, or naming nothing */
			wantstatic = 1;
			if (pick(2)) {
				req = ip(su.outside_addr((unsigned int)pick(200)).c_str());
				want = {-1, nullptr, "Static out of range\n"};
			} else {
				req.len = su.v6 ? 16 : 4;
				want = {-204, nullptr, "Could not allocate IP address\n"};
			}
			break;
		case 5: /* release a held member */
			if (held.empty())
				continue;
			release = const_cast<struct ippool_member *>(held[pick(held.size())]);
			break;
		case 6: { /* release a free member */
			std::vector<struct ippool_member *> free_now(dynfree.begin(),
			                                             dynfree.end());
			free_now.insert(free_now.end(), statfree.begin(), statfree.end());
			if (free_now.empty())
				continue;
			release = free_now[pick(free_now.size())];
			want = {-1, nullptr, "Address not in use\n"};
			break;
		}
		}
		counts[op]++;

		log.clear();
		PoolSnapshot before(pool);
		if (release) {
			bool was_static = release->inuse == 2;
			ASSERT_EQ(ippool_freeip(pool, release), want.rc);
			if (want.rc == 0) {
				held.erase(std::find(held.begin(), held.end(), release));
				(was_static ? statfree : dynfree).push_back(release);
			}
		} else {
			struct ippool_member sentinel;
			struct ippool_member *got = &sentinel;

			ASSERT_EQ(ippool_newip(pool, &got, &req, wantstatic), want.rc);
			if (want.rc == 0) {
				ASSERT_EQ(got, want.member);
				if (got >= &pool->members[su.dynamic]) {
					ASSERT_EQ(got->inuse, 2);
					ASSERT_TRUE(identical_addr(got->addr, req));
					statfree.pop_front();
				} else {
					ASSERT_EQ(got->inuse, 1);
					dynfree.erase(
					        std::find(dynfree.begin(), dynfree.end(), got));
				}
				held.push_back(got);
			} else {
				ASSERT_EQ(got, &sentinel);
			}
		}
		ASSERT_EQ(log.text(), want.message);
		if (want.rc != 0) {
			ASSERT_EQ(before.diff(PoolSnapshot(pool)), "");
		}
		ASSERT_EQ(pool_check(pool, held, su.dynamic), "");
		/* The lists run in the model's order. */
		ASSERT_EQ(list(pool->firstdyn), dynfree);
		ASSERT_EQ(list(pool->firststat), statfree);
	}
	/* Every kind of step ran often, and the dynamic part ran dry at times. */
	for (unsigned int c : counts)
		EXPECT_GT(c, 500u);
	EXPECT_GT(dry, 100u);
	ippool_free(pool);
}

INSTANTIATE_TEST_SUITE_P(Pools, PoolRandomSequence, ::testing::ValuesIn(setups),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
