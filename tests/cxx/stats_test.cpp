// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwcore::pool::stats() and the range over the members in use: the same
// counts and the same walk as the C calls, an empty handle's zeros, and the
// walk's rule when members are given back during it.
#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/ippool.hpp>
#include "log_capture.h"

namespace
{

using gwcore::address;
using gwcore::pool;

static_assert(noexcept(std::declval<const pool &>().stats()));
static_assert(noexcept(std::declval<const pool &>().in_use()));
static_assert(std::is_same_v<std::iterator_traits<gwcore::inuse_range::iterator>::reference,
                             const ippool_member &>);

std::vector<std::string> walked(const pool &p)
{
	std::vector<std::string> out;
	for (const ippool_member &m : p.in_use())
		out.push_back(in46a_ntoa(&m.addr));
	return out;
}

TEST(CxxPoolStats, CountsAndWalkAsTheCCalls)
{
	LogCapture log;
	auto made = pool::from_text("10.0.0.0/29", "10.1.0.0/30");
	ASSERT_TRUE(made);
	pool p = std::move(made).value();
	const address any = *address::parse("0.0.0.0");

	std::vector<ippool_member *> held;
	for (int i = 0; i < 3; i++) {
		auto got = p.allocate(any);
		ASSERT_TRUE(got);
		held.push_back(got.value());
	}
	auto st = p.allocate(*address::parse("10.1.0.2"), true);
	ASSERT_TRUE(st);
	EXPECT_FALSE(p.allocate(*address::parse("10.1.0.2"), true));
	ASSERT_TRUE(p.give_back(held[1]));

	gwcore::pool_stats s = p.stats();
	EXPECT_EQ(s.size, sizeof(s));
	EXPECT_EQ(s.dynamic_members, 8u);
	EXPECT_EQ(s.static_members, 4u);
	EXPECT_EQ(s.dynamic_in_use, 2u);
	EXPECT_EQ(s.static_in_use, 1u);
	EXPECT_EQ(s.dynamic_peak, 3u);
	EXPECT_EQ(s.allocations, 4u);
	EXPECT_EQ(s.releases, 1u);
	EXPECT_EQ(s.system_failure, 1u);
	EXPECT_EQ(walked(p), (std::vector<std::string>{"10.0.0.0", "10.0.0.2", "10.1.0.2"}));

	p.reset_stats();
	s = p.stats();
	EXPECT_EQ(s.allocations, 0u);
	EXPECT_EQ(s.system_failure, 0u);
	EXPECT_EQ(s.dynamic_peak, 2u);

	/* Giving back each member as the walk visits it: all of them, each once. */
	std::vector<std::string> seen;
	for (auto it = p.in_use().begin(); it != p.in_use().end();) {
		ippool_member *m = const_cast<ippool_member *>(&*it);
		seen.push_back(in46a_ntoa(&m->addr));
		++it;
		ASSERT_TRUE(p.give_back(m));
	}
	EXPECT_EQ(seen.size(), 3u);
	EXPECT_EQ(walked(p), std::vector<std::string>{});
	EXPECT_EQ(p.stats().releases, 3u);
}

TEST(CxxPoolStats, EmptyHandle)
{
	pool p;
	{
		auto made = pool::from_text("10.0.0.0/30");
		ASSERT_TRUE(made);
		p = std::move(made).value();
		ASSERT_TRUE(p.allocate(*address::parse("0.0.0.0")));
	}
	pool moved = std::move(p);
	gwcore::pool_stats s = p.stats();
	EXPECT_EQ(s.size, sizeof(s));
	EXPECT_EQ(s.dynamic_members, 0u);
	EXPECT_EQ(s.allocations, 0u);
	EXPECT_TRUE(p.in_use().begin() == p.in_use().end());
	p.reset_stats();
	EXPECT_EQ(moved.stats().allocations, 1u);
	EXPECT_EQ(std::distance(moved.in_use().begin(), moved.in_use().end()), 1);
}

} // namespace
