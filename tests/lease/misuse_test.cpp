// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Misuse of a lease store in a checked build: a second thread entering a
// store (or one of its pools) while a first is inside a call on it, and a
// store or pool used after gwcore_lease_close(), each end the process with
// one line naming the function and the handle; and the C++ layer's refused
// results, whose value cannot be read.
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <gwcore/lease.h>
#include <gwcore/lease.hpp>
#include "lease_helpers.h"
#include "misuse.h"

namespace
{

Gate gate;

struct Open {
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
};

// A store at path with pool0 (10.0.0.0/29) attached and owner "a" holding a
// lease; nullptr members when that fails.
Open open_with_lease(const std::string &path)
{
	Open o;
	PoolConfig cfg = PoolConfig::of("10.0.0.0/29");
	gwcore_lease_pool_config c = cfg.c();
	in46_addr any = addr_of("0.0.0.0");
	gwcore_lease_options opts;
	gwcore_lease_options_init(&opts);
	opts.create = 1;
	if (gwcore_lease_open(&o.store, ("sqlite:" + path).c_str(), &opts) != 0 ||
	    gwcore_lease_attach(o.store, &c, &o.pool) != 0 ||
	    gwcore_lease_alloc(o.pool, "a", 1, &any, 0, nullptr) != 0)
		return Open{};
	return o;
}

struct Case {
	const char *func;
	const char *kind; /* "lease store" or "lease pool": the handle the call takes */
	void (*call)(const Open &);
};

const Case calls[] = {
        {"gwcore_lease_alloc", "lease pool",
         [](const Open &o) {
	         in46_addr any = addr_of("0.0.0.0");
	         (void)gwcore_lease_alloc(o.pool, "b", 1, &any, 0, nullptr);
         }},
        {"gwcore_lease_release", "lease pool",
         [](const Open &o) { (void)gwcore_lease_release(o.pool, "a", 1, nullptr); }},
        {"gwcore_lease_find_owner", "lease pool",
         [](const Open &o) {
	         gwcore_lease l;
	         (void)gwcore_lease_find_owner(o.pool, "a", 1, &l);
         }},
        {"gwcore_lease_find_addr", "lease pool",
         [](const Open &o) {
	         gwcore_lease l;
	         in46_addr a = addr_of("10.0.0.0");
	         (void)gwcore_lease_find_addr(o.pool, &a, &l);
         }},
        {"gwcore_lease_ippool", "lease pool",
         [](const Open &o) { (void)gwcore_lease_ippool(o.pool); }},
        {"gwcore_lease_unrestored_count", "lease pool",
         [](const Open &o) { (void)gwcore_lease_unrestored_count(o.pool); }},
        {"gwcore_lease_flush", "lease store",
         [](const Open &o) { (void)gwcore_lease_flush(o.store, nullptr); }},
        {"gwcore_lease_tick", "lease store",
         [](const Open &o) { (void)gwcore_lease_tick(o.store, nullptr); }},
        {"gwcore_lease_last_seq", "lease store",
         [](const Open &o) { (void)gwcore_lease_last_seq(o.store); }},
        {"gwcore_lease_errmsg", "lease store",
         [](const Open &o) { (void)gwcore_lease_errmsg(o.store); }},
        {"gwcore_lease_foreach_pool", "lease store",
         [](const Open &o) {
	         (void)gwcore_lease_foreach_pool(
	                 o.store, [](const gwcore_lease_pool_stats *, void *) { return 0; },
	                 nullptr);
         }},
        {"gwcore_lease_close", "lease store",
         [](const Open &o) { (void)gwcore_lease_close(o.store); }},
};

// The first thread is held inside gwcore_lease_foreach() by its visitor;
// the second calls func on the store or on its pool. The store is made in
// the child (SQLite is not shared across a fork), which says its address.
TEST(LeaseMisuse, ASecondThreadInsideOneStoreEndsTheProcess)
{
	for (const Case &c : calls) {
		SCOPED_TRACE(c.func);
		TempDir dir;
		std::string path = dir.file("l.db");
		Ending e = run_to_end([&](int say) {
			Open o = open_with_lease(path);
			if (!o.store)
				_exit(3);
			say_handle(say, std::string(c.kind) == "lease pool"
			                        ? static_cast<const void *>(o.pool)
			                        : static_cast<const void *>(o.store));
			std::thread first([&] {
				(void)gwcore_lease_foreach(
				        o.store, nullptr,
				        [](const gwcore_lease *, void *) -> int { gate.hold(); },
				        nullptr);
			});
			gate.wait_until_held();
			c.call(o);
		});
		EXPECT_TRUE(e.aborted()) << "status " << e.status;
		EXPECT_EQ(e.err,
		          std::string("gwcore: ") + c.func + ": " + c.kind + " " + e.said +
		                  " entered while another thread is inside gwcore_lease_foreach\n");
	}
}

// One thread's calls nested in its own callback are one entry, and two
// threads one after the other are no misuse.
TEST(LeaseMisuse, OneThreadAtATimeIsNoMisuse)
{
	TempDir dir;
	Open o = open_with_lease(dir.file("l.db"));
	ASSERT_NE(o.store, nullptr);
	struct Ctx {
		Open o;
		uint64_t seq = 0;
		int found = 0;
	} ctx{o};
	ASSERT_EQ(gwcore_lease_foreach(
	                  o.store, nullptr,
	                  [](const gwcore_lease *, void *p) -> int {
		                  auto *x = static_cast<Ctx *>(p);
		                  gwcore_lease l;
		                  x->seq = gwcore_lease_last_seq(x->o.store);
		                  x->found = gwcore_lease_find_owner(x->o.pool, "a", 1, &l);
		                  return 0;
	                  },
	                  &ctx),
	          0);
	EXPECT_EQ(ctx.seq, 1u);
	EXPECT_EQ(ctx.found, 0);
	std::thread other([&] {
		in46_addr any = addr_of("0.0.0.0");
		EXPECT_EQ(gwcore_lease_alloc(o.pool, "b", 1, &any, 0, nullptr), 0);
	});
	other.join();
	EXPECT_EQ(gwcore_lease_last_seq(o.store), 2u);
	EXPECT_EQ(gwcore_lease_close(o.store), 0);
}

using LeaseMisuseDeathTest = ForkedDeathTest;

// The store is closed in the parent; the child, forked with the same
// addresses, calls on the closed store or its pool.
TEST_F(LeaseMisuseDeathTest, AStoreOrPoolUsedAfterCloseEndsTheProcess)
{
	for (const Case &c : calls) {
		SCOPED_TRACE(c.func);
		TempDir dir;
		Open o = open_with_lease(dir.file("l.db"));
		ASSERT_NE(o.store, nullptr);
		ASSERT_EQ(gwcore_lease_close(o.store), 0);
		const void *handle = std::string(c.kind) == "lease pool"
		                             ? static_cast<const void *>(o.pool)
		                             : static_cast<const void *>(o.store);
		EXPECT_EXIT(
		        {
			        alarm(10);
			        c.call(o);
			        std::_Exit(0);
		        },
		        testing::KilledBySignal(SIGABRT),
		        "^" +
		                misuse_line(c.func, c.kind, handle,
		                            "used after its close by gwcore_lease_close") +
		                "$");
	}
}

// The C++ layer: the value of a refused result is not there to read.
TEST_F(LeaseMisuseDeathTest, TheValueOfARefusedResultEndsTheProcess)
{
	TempDir dir;
	std::string uri = "sqlite:" + dir.file("l.db");
	EXPECT_DEATH(
	        {
		        auto refused = gwcore::lease::store::open("nosuch:x");
		        (void)refused.value();
	        },
	        "^Assert failed value_.has_value\\(\\) lease.hpp:[0-9]+\n$");
	gwcore_lease_options opts;
	gwcore_lease_options_init(&opts);
	opts.create = 1;
	auto opened = gwcore::lease::store::open(uri, &opts);
	ASSERT_TRUE(opened) << opened.detail();
	gwcore::lease::store st = std::move(opened).value();
	PoolConfig cfg = PoolConfig::of("10.0.0.0/31");
	gwcore_lease_pool_config c = cfg.c();
	auto attached = st.attach(c);
	ASSERT_TRUE(attached);
	gwcore::lease::pool pool = attached.value();
	ASSERT_TRUE(pool.alloc("a", addr_of("0.0.0.0")));
	ASSERT_TRUE(pool.alloc("b", addr_of("0.0.0.0")));
	auto full = pool.alloc("c", addr_of("0.0.0.0"));
	ASSERT_EQ(full.code(), -211);
	EXPECT_DEATH((void)full.value(),
	             "^Assert failed value_.has_value\\(\\) lease.hpp:[0-9]+\n$");
	auto none = pool.release("nobody");
	ASSERT_EQ(none.code(), GWCORE_LEASE_ENOENT);
	EXPECT_DEATH((void)std::move(none).value(),
	             "^Assert failed value_.has_value\\(\\) lease.hpp:[0-9]+\n$");
	// The store and what it holds are as before the refusals.
	EXPECT_EQ(st.last_seq(), 2u);
	EXPECT_EQ(st.close(), 0);
}

} // namespace
