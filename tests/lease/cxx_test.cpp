// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The C++ layer of the lease store: results as values, one close per
// store, moved-from handles that refuse, exceptions of a visitor carried
// out of the C walk.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/lease.hpp>

#include "lease_helpers.h"

namespace
{

using gwcore::lease::store;

// The options that create the store when its file does not exist.
const gwcore_lease_options *creating()
{
	static gwcore_lease_options o = [] {
		gwcore_lease_options d;
		gwcore_lease_options_init(&d);
		d.create = 1;
		return d;
	}();
	return &o;
}

TEST(LeaseCxx, OpenAttachAllocRelease)
{
	TempDir dir;
	std::string uri = "sqlite:" + dir.file("l.db");
	PoolConfig cfg = PoolConfig::of("10.0.0.0/30");
	{
		auto opened = store::open(uri, creating());
		ASSERT_TRUE(opened) << opened.what() << ": " << opened.detail();
		store st = std::move(opened.value());
		auto c = cfg.c();
		auto attached = st.attach(c);
		ASSERT_TRUE(attached);
		auto pool = attached.value();
		auto got = pool.alloc("a", addr_of("0.0.0.0"));
		ASSERT_TRUE(got);
		EXPECT_EQ(text_of(got.value().addr), "10.0.0.0");
		EXPECT_EQ(got.value().seq, 1u);
		EXPECT_EQ(text_of(pool.find("a")->addr), "10.0.0.0");
		EXPECT_EQ(pool.find(addr_of("10.0.0.0"))->owner_len, 1u);
		EXPECT_FALSE(pool.find("b"));
		auto bad = pool.alloc(std::string(GWCORE_LEASE_OWNER_MAX + 1, 'x'),
		                      addr_of("0.0.0.0"));
		EXPECT_FALSE(bad);
		EXPECT_EQ(bad.code(), GWCORE_LEASE_EINVAL);
		EXPECT_STREQ(bad.what(), "Invalid argument");
		EXPECT_EQ(pool.release("b").code(), GWCORE_LEASE_ENOENT);
		for (const char *o : {"b", "c", "d"})
			ASSERT_TRUE(pool.alloc(o, addr_of("0.0.0.0")));
		EXPECT_EQ(pool.alloc("e", addr_of("0.0.0.0")).code(), -211);
		EXPECT_EQ(text_of(pool.release("b").value().addr), "10.0.0.1");
		EXPECT_EQ(st.last_seq(), 5u);
		EXPECT_EQ(st.durable_seq(), 5u);
		EXPECT_EQ(pool.members()->listsize, 4u);

		// A moved-from store refuses without calling into a freed store.
		store other = std::move(st);
		EXPECT_EQ(st.flush().code(), GWCORE_LEASE_EINVAL);
		EXPECT_EQ(st.attach(c).code(), GWCORE_LEASE_EINVAL);
		EXPECT_EQ(st.get(), nullptr);
		EXPECT_TRUE(other.flush());
		// other closes here; the file's writer lock goes with it.
	}
	auto again = store::open(uri);
	ASSERT_TRUE(again) << again.detail();
	std::vector<std::string> owners;
	EXPECT_EQ(again.value().for_each([&](const gwcore_lease &l) {
		owners.emplace_back(reinterpret_cast<const char *>(l.owner), l.owner_len);
	}),
	          0);
	EXPECT_EQ(owners, (std::vector<std::string>{"a", "c", "d"}));
	EXPECT_THROW((void)again.value().for_each(
	                     [](const gwcore_lease &) { throw std::runtime_error("visitor"); }),
	             std::runtime_error);
	EXPECT_EQ(again.value().close(), 0);
	EXPECT_EQ(again.value().close(), 0) << "closing twice closes once";

	auto refused = store::open("nosuch:x");
	EXPECT_EQ(refused.code(), GWCORE_LEASE_EURI);
	EXPECT_NE(refused.detail(), "");
}

TEST(LeaseCxx, UnrestoredAsVector)
{
	TempDir dir;
	std::string uri = "sqlite:" + dir.file("l.db");
	{
		auto st = store::open(uri, creating());
		PoolConfig first =
		        PoolConfig::of("10.0.0.0/30"); // outlives the record pointing into it
		auto c = first.c();
		auto pool = st.value().attach(c).value();
		ASSERT_TRUE(pool.alloc("a", addr_of("0.0.0.0")));
	}
	PoolConfig moved = PoolConfig::of("10.9.0.0/30");
	moved.keep = 1;
	auto st = store::open(uri);
	auto c = moved.c();
	auto pool = st.value().attach(c).value();
	auto u = pool.unrestored();
	ASSERT_EQ(u.size(), 1u);
	EXPECT_EQ(text_of(u[0].lease.addr), "10.0.0.0");
	EXPECT_EQ(u[0].kept, 1);
}

} // namespace

// The event loop's calls through the C++ layer: in group mode a submitted
// change completes with the flush that makes it durable, not before.
TEST(LeaseCxx, SubmitCompletesWithItsFlush)
{
	TempDir dir;
	gwcore_lease_options o = *creating();
	o.durability = GWCORE_LEASE_GROUP;
	auto opened = store::open("sqlite:" + dir.file("l.db"), &o);
	ASSERT_TRUE(opened) << opened.detail();
	store st = std::move(opened.value());
	PoolConfig cfg = PoolConfig::of("10.0.0.0/30");
	auto c = cfg.c();
	auto attached = st.attach(c);
	ASSERT_TRUE(attached);
	EXPECT_EQ(st.fd(), -1);
	EXPECT_EQ(st.timeout_ms(), -1);

	gwcore_lease_request req{};
	req.size = sizeof(req);
	req.kind = GWCORE_LEASE_REQ_ALLOC;
	req.pool = attached.value().get();
	req.owner = "a";
	req.owner_len = 1;
	req.addr = addr_of("0.0.0.0");
	auto ticket = st.submit(req);
	ASSERT_TRUE(ticket);
	EXPECT_EQ(ticket.value(), 1u);
	EXPECT_FALSE(st.next_completion());
	auto flushed = st.flush();
	ASSERT_TRUE(flushed);
	EXPECT_EQ(flushed.value().count, 1u);
	auto done = st.next_completion();
	ASSERT_TRUE(done);
	EXPECT_EQ(done->ticket, 1u);
	EXPECT_EQ(done->result, 0);
	EXPECT_EQ(text_of(done->lease.addr), "10.0.0.0");
	EXPECT_FALSE(st.next_completion());
	EXPECT_EQ(st.stats().changes, 1u);
	EXPECT_EQ(st.stats().batches, 1u);
	auto ticked = st.tick();
	ASSERT_TRUE(ticked);
	EXPECT_EQ(ticked.value().durable_seq, 1u);
	EXPECT_EQ(st.close(), 0);
	EXPECT_EQ(st.submit(req).code(), GWCORE_LEASE_EINVAL);
}
