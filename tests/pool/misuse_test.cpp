// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Misuse of a pool in a checked build: a second thread entering a pool while
// a first is inside a call on it, and a pool used after ippool_free(), each
// end the process with one line naming the function and the pool. The first
// thread is held inside ippool_newip() by the log stream it writes its
// refusal to, so the second enters while it is certainly inside.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/debug.h>
#include <gwcore/ippool.h>
#include <velacore/logging.h>
#include "log_capture.h"
#include "misuse.h"
#include "pool_helpers.h"

namespace
{

Gate gate;

// A log stream whose first write holds the writing thread for good.
FILE *holding_stream()
{
	cookie_io_functions_t io{};
	io.write = [](void *, const char *, size_t) -> ssize_t { gate.hold(); };
	FILE *f = fopencookie(nullptr, "w", io);
	if (f)
		setvbuf(f, nullptr, _IONBF, 0);
	return f;
}

// A full /30 pool (every member taken): the next dynamic request is refused
// and logged.
struct FullPool {
	ippool *pool = nullptr;
	FullPool()
	{
		in46_prefix dyn = pfx("10.0.0.0/30");
		in46_addr any = ip("0.0.0.0");
		ippool_member *m;
		if (ippool_new(&pool, &dyn, nullptr, 0, nullptr, 0) != 0)
			std::abort();
		while (ippool_newip(pool, &m, &any, 0) == 0)
			;
	}
	~FullPool()
	{
		ippool_free(pool);
	}
};

// A call on pool; member is one of its members, taken while the pool was
// live (a freed pool's record is not read, by the library or the test).
using Call = void (*)(ippool *, ippool_member *);

struct Case {
	const char *func;
	Call call;
};

const Case calls[] = {
        {"ippool_newip",
         [](ippool *p, ippool_member *) {
	         ippool_member *m;
	         in46_addr any = ip("0.0.0.0");
	         (void)ippool_newip(p, &m, &any, 0);
         }},
        {"ippool_freeip", [](ippool *p, ippool_member *m) { (void)ippool_freeip(p, m); }},
        {"ippool_getip",
         [](ippool *p, ippool_member *) {
	         ippool_member *m;
	         in46_addr a = ip("10.0.0.1");
	         (void)ippool_getip(p, &m, &a);
         }},
        {"ippool_getip4",
         [](ippool *p, ippool_member *) { (void)ippool_getip4(p, ip("10.0.0.1").v4); }},
        {"ippool_getip6",
         [](ippool *p, ippool_member *) {
	         in46_addr a = ip("::1");
	         (void)ippool_getip6(p, &a.v6);
         }},
        {"ippool_stats",
         [](ippool *p, ippool_member *) {
	         struct ippool_stats st {
	         };
	         st.size = sizeof(st);
	         (void)ippool_stats(p, &st);
         }},
        {"ippool_stats_reset", [](ippool *p, ippool_member *) { (void)ippool_stats_reset(p); }},
        {"ippool_inuse_next",
         [](ippool *p, ippool_member *) { (void)ippool_inuse_next(p, nullptr); }},
        {"ippool_printaddr", [](ippool *p, ippool_member *) { (void)ippool_printaddr(p); }},
        {"ippool_hashdel", [](ippool *p, ippool_member *m) { (void)ippool_hashdel(p, m); }},
        {"ippool_free", [](ippool *p, ippool_member *) { (void)ippool_free(p); }},
};

using PoolMisuseDeathTest = ForkedDeathTest;

TEST_F(PoolMisuseDeathTest, ASecondThreadInsideOnePoolEndsTheProcess)
{
	for (const Case &c : calls) {
		SCOPED_TRACE(c.func);
		FullPool full;
		ippool *p = full.pool;
		EXPECT_EXIT(
		        {
			        // A call that is not stopped must not hang the test.
			        alarm(10);
			        LogCapture log;
			        log_target_set_stream(vela_stderr_target, holding_stream());
			        std::thread first([p] {
				        ippool_member *m;
				        in46_addr any = ip("0.0.0.0");
				        (void)ippool_newip(p, &m, &any, 0);
			        });
			        gate.wait_until_held();
			        c.call(p, &p->members[0]);
			        std::_Exit(0);
		        },
		        testing::KilledBySignal(SIGABRT),
		        "^" +
		                misuse_line(c.func, "pool", p,
		                            "entered while another thread is inside ippool_newip") +
		                "$");
	}
}

TEST_F(PoolMisuseDeathTest, APoolUsedAfterItsFreeEndsTheProcess)
{
	for (const Case &c : calls) {
		SCOPED_TRACE(c.func);
		ippool *p = nullptr;
		in46_prefix dyn = pfx("10.0.0.0/30");
		ASSERT_EQ(ippool_new(&p, &dyn, nullptr, 0, nullptr, 0), 0);
		ippool_member *member = &p->members[0];
		ASSERT_EQ(ippool_free(p), 0);
		// The freed record is not read: the address alone is looked up.
		EXPECT_EXIT(
		        {
			        alarm(10);
			        c.call(p, member);
			        std::_Exit(0);
		        },
		        testing::KilledBySignal(SIGABRT),
		        "^" +
		                misuse_line(c.func, "pool", p,
		                            "used after its close by ippool_free") +
		                "$");
	}
}

// What is not misuse goes on: calls nested in one thread, and one pool used
// by two threads one after the other.
TEST(PoolMisuse, OneThreadAtATimeIsNoMisuse)
{
	FullPool full;
	ippool_member *m = &full.pool->members[0];
	std::thread first([&] { EXPECT_EQ(ippool_freeip(full.pool, m), 0); });
	first.join();
	std::thread second([&] {
		in46_addr any = ip("0.0.0.0");
		ippool_member *got = nullptr;
		EXPECT_EQ(ippool_newip(full.pool, &got, &any, 0), 0);
		EXPECT_EQ(got, m);
	});
	second.join();
	struct ippool_stats st {
	};
	st.size = sizeof(st);
	ASSERT_EQ(ippool_stats(full.pool, &st), 0);
	EXPECT_EQ(st.dynamic_in_use, st.dynamic_members);
	// A pool freed and another made at its address is a live pool again.
	ippool *again = nullptr;
	in46_prefix dyn = pfx("10.0.0.0/30");
	ippool *old = full.pool;
	ippool_free(old);
	full.pool = nullptr;
	ASSERT_EQ(ippool_new(&again, &dyn, nullptr, 0, nullptr, 0), 0);
	EXPECT_EQ(ippool_stats(again, &st), 0);
	full.pool = again;
}

} // namespace
