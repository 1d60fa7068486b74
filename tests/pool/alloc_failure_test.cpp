// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * ippool_new when memory runs out. This program is linked with
 * -Wl,--wrap for calloc, malloc, realloc and free: every call the library
 * (and this program) makes goes through the wrappers below, which can make
 * the n-th allocation of one construction fail and keep account of what the
 * construction allocated, so that a leak shows in any build, not only under
 * LeakSanitizer. Nothing else links the wrappers.
 *
 * The allocations are found by count, not assumed: a construction is first
 * run as it is, counting its allocation calls, and then once for each of
 * them with that call failing. Each failure must be one that the header
 * documents: -1 with its message and the partial pool it describes, which
 * ippool_free releases, or, for memory the construction only borrows, the
 * very pool and log lines of a construction without failure.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <gwcore/debug.h>
#include <gwcore/ippool.h>
#include "log_capture.h"
#include "pool_helpers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define GW_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define GW_HAVE_LSAN 1
#endif
#endif

extern "C" {
void *__real_calloc(size_t n, size_t size);
void *__real_malloc(size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
}

namespace
{

/* While armed: the calls counted, the one to fail, and what is still allocated. */
struct Injector {
	bool armed = false;
	long calls = 0;
	long fail_at = -1;
	std::set<void *> *live = nullptr;

	bool fail_now()
	{
		return armed && calls++ == fail_at;
	}
	void *keep(void *p)
	{
		if (armed && p)
			live->insert(p);
		return p;
	}
};

Injector injector;

} // namespace

extern "C" {
void *__wrap_calloc(size_t n, size_t size)
{
	return injector.fail_now() ? nullptr : injector.keep(__real_calloc(n, size));
}

void *__wrap_malloc(size_t size)
{
	return injector.fail_now() ? nullptr : injector.keep(__real_malloc(size));
}

void *__wrap_realloc(void *p, size_t size)
{
	if (injector.fail_now())
		return nullptr;
	if (injector.live && p)
		injector.live->erase(p);
	return injector.keep(__real_realloc(p, size));
}

void __wrap_free(void *p)
{
	if (injector.live && p)
		injector.live->erase(p);
	__real_free(p);
}
}

namespace
{

const char no_record[] = "Failed to allocate memory for ippool\n";
const char no_members[] = "Failed to allocate memory for members in ippool\n";
const char no_buckets[] = "Failed to allocate memory for hash members in ippool\n";

/* The index of m in the pool's member array, or -1 for NULL. */
long slot(const struct ippool *p, const struct ippool_member *m)
{
	return m ? (long)(m - p->members) : -1;
}

/* Every field of a pool, pointers as slot indexes: equal texts, identical pools. */
std::string describe(const struct ippool *p)
{
	std::string out;
	char line[256];

	snprintf(line, sizeof(line), "listsize %u dyn %d stat %d statnetlen %zu buckets %u/%d/%u\n",
	         p->listsize, p->dynallowed, p->statallowed, p->statnetlen, p->bucketcount,
	         p->bucketbits, p->bucketmask);
	out += line;
	out += "statnet " + std::to_string(p->statnet.len) + " " + ntoa(p->statnet) + "\n";
	snprintf(line, sizeof(line), "lists %ld %ld %ld %ld\n", slot(p, p->firstdyn),
	         slot(p, p->lastdyn), slot(p, p->firststat), slot(p, p->laststat));
	out += line;
	for (uint32_t i = 0; p->members && i < p->listsize; i++) {
		const struct ippool_member &m = p->members[i];

		snprintf(line, sizeof(line),
		         "%u: len %u inuse %d prev %ld next %ld hash %ld %s%s\n", i, m.addr.len,
		         m.inuse, slot(p, m.prev), slot(p, m.next), slot(p, m.hashnext),
		         m.owner == p ? "" : "other owner ", m.userdata ? "userdata" : "");
		out += line;
		for (int b = 0; b < 16; b++)
			out += std::to_string(m.addr.v6.s6_addr[b]) + " ";
		out += "\n";
	}
	for (uint32_t b = 0; p->buckets && b < p->bucketcount; b++)
		out += "chain " + std::to_string(b) + ": " +
		       std::to_string(slot(p, p->buckets[b])) + "\n";
	return out;
}

bool all_zero(const void *p, size_t n)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);

	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

/*
 * A half-built pool serves no call: each is refused (the logged ones with
 * their line), nothing is printed, nothing changes.
 */
void expect_refused_as_half_built(struct ippool *p, LogCapture &log)
{
	log.clear();
	const std::string line = "Pool was not built completely\n";
	const std::string before = describe(p);
	struct in46_addr any = {}, named = {}, v6 = {};
	struct ippool_member *m = nullptr;
	struct ippool_member slot = {};

	any.len = 4;
	named.len = 4;
	named.v4.s_addr = htonl(0x0a000001);
	v6.len = 16;
	v6.v6.s6_addr[0] = 0x20;
	v6.v6.s6_addr[15] = 1;
	EXPECT_EQ(ippool_newip(p, &m, &any, 0), -1);
	EXPECT_EQ(ippool_newip(p, &m, &named, 0), -1);
	EXPECT_EQ(ippool_newip(p, &m, &named, 1), -1);
	EXPECT_EQ(m, nullptr);
	EXPECT_EQ(ippool_freeip(p, &slot), -1);
	EXPECT_EQ(log.text(), line + line + line + line);
	m = &slot;
	EXPECT_EQ(ippool_getip(p, &m, &named), -1);
	EXPECT_EQ(m, nullptr);
	EXPECT_EQ(ippool_getip(p, &m, &v6), -1);
	log.clear();
	::testing::internal::CaptureStdout();
	EXPECT_EQ(ippool_printaddr(p), -1);
	EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
	EXPECT_EQ(log.text(), line);
	EXPECT_EQ(describe(p), before);
}

struct Construction {
	const char *name;
	const char *dyn;
	const char *stat;
	int flags;
	std::vector<const char *> blacklist;
	/* the failure messages it must meet, one per allocation that can fail */
	std::vector<const char *> messages;
};

const Construction constructions[] = {
        {"IPv4 with a blacklist and a static range",
         "10.0.0.0/24",
         "10.1.0.0/28",
         IPPOOL_SKIP_NETWORK,
         {"10.0.0.7", "10.0.0.40", "10.0.0.40", "2001:db8::1", "10.9.0.1"},
         {no_record, no_members, no_buckets}},
        {"IPv6 with a blacklist",
         "2001:db8::/60",
         nullptr,
         0,
         {"2001:db8:0:3::1", "2001:db8:0:3::2", "10.0.0.1"},
         {no_record, no_members, no_buckets}},
        {"static part only", nullptr, "10.1.0.0/30", 0, {}, {no_record, no_members, no_buckets}},
        /* calloc(0) may give NULL: no member array is no failure here */
        {"empty", "", nullptr, 0, {}, {no_record, no_buckets}},
};

void PrintTo(const Construction &c, std::ostream *os)
{
	*os << c.name;
}

class PoolAllocFailure : public testing::TestWithParam<Construction>
{
      protected:
	std::vector<struct in46_prefix> blacklist;
	struct in46_prefix dyn = {}, stat = {};

	void TearDown() override
	{
		injector.live = nullptr;
	}

	void SetUp() override
	{
		const Construction &c = GetParam();

		for (const char *e : c.blacklist)
			blacklist.push_back(pfx(e));
		if (c.dyn && *c.dyn)
			dyn = pfx(c.dyn);
		if (c.stat)
			stat = pfx(c.stat);
	}

	/* ippool_new with the n-th allocation failing (-1: none); the calls counted. */
	int build(long fail_at, struct ippool **pool, std::set<void *> *live, long *calls)
	{
		const Construction &c = GetParam();

		injector.calls = 0;
		injector.fail_at = fail_at;
		injector.live = live;
		injector.armed = true;
		int rc = ippool_new(pool, c.dyn ? &dyn : nullptr, c.stat ? &stat : nullptr, c.flags,
		                    blacklist.empty() ? nullptr : blacklist.data(),
		                    blacklist.size());
		injector.armed = false;
		*calls = injector.calls;
		return rc;
	}
};

TEST_P(PoolAllocFailure, EachAllocationFailsAsDocumented)
{
	LogCapture log;
	log.set_level(DIP, 1); /* the blacklist notes too */
	std::set<void *> live;
	struct ippool *pool = nullptr;
	long calls = 0;

	ASSERT_EQ(build(-1, &pool, &live, &calls), 0);
	const std::string want_pool = describe(pool);
	const std::string want_log = log.text();
	ippool_free(pool);
	EXPECT_TRUE(live.empty()) << live.size() << " blocks left after ippool_free";
	ASSERT_GE(calls, (long)GetParam().messages.size());

	std::vector<std::string> met;
	for (long n = 0; n < calls; n++) {
		SCOPED_TRACE("allocation call " + std::to_string(n) + " of " +
		             std::to_string(calls) + " fails");
		struct ippool *p = (struct ippool *)&live; /* must be overwritten */
		long made = 0;

		live.clear();
		log.clear();
		int rc = build(n, &p, &live, &made);
		ASSERT_NE(p, (struct ippool *)&live) << "no pool pointer stored";
		EXPECT_GT(made, n) << "the failing call was not made";
		const std::string logged = log.text();
		if (rc == 0) {
			/* borrowed memory: without it the construction gives the same pool */
			EXPECT_EQ(describe(p), want_pool);
			EXPECT_EQ(logged, want_log);
		} else {
			EXPECT_EQ(rc, -1);
			met.push_back(logged);
			if (logged == no_record) {
				EXPECT_EQ(p, nullptr);
			} else {
				ASSERT_NE(p, nullptr);
				EXPECT_TRUE(p->dynallowed == (GetParam().dyn != nullptr) &&
				            p->statallowed == (GetParam().stat != nullptr));
				EXPECT_EQ(p->buckets, nullptr);
				if (logged == no_members) {
					EXPECT_EQ(p->members, nullptr);
				} else if (logged == no_buckets) {
					/* the member array as calloc() gave it */
					EXPECT_TRUE(p->listsize == 0 || p->members);
					EXPECT_TRUE(!p->members ||
					            all_zero(p->members,
					                     p->listsize * sizeof(*p->members)));
				} else {
					ADD_FAILURE() << "undocumented failure: " << logged;
				}
				expect_refused_as_half_built(p, log);
			}
		}
		EXPECT_EQ(ippool_free(p), 0);
		EXPECT_TRUE(live.empty()) << live.size() << " blocks left after ippool_free";
#ifdef GW_HAVE_LSAN
		EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
	}
	std::vector<std::string> want(GetParam().messages.begin(), GetParam().messages.end());
	EXPECT_EQ(met, want) << "each documented failure once, in the order of the allocations";
}

/*
 * ippool_aton when its copy of the address text cannot be had: refused with
 * a line of its own (not "Bad address": the text is not at fault), both
 * outputs as they were, nothing left allocated.
 */
TEST(PoolAtonAllocFailure, TextCopyFails)
{
	LogCapture log;
	for (const char *text : {"10.0.0.0/8", "2001:db8::/56", "10.1.2.3"}) {
		SCOPED_TRACE(text);
		std::set<void *> live;
		struct in46_addr a;
		size_t len = 777;

		memset(&a, 0xab, sizeof(a));
		injector.calls = 0;
		injector.fail_at = -1;
		injector.live = &live;
		injector.armed = true;
		ASSERT_EQ(ippool_aton(&a, &len, text, 0), 0);
		injector.armed = false;
		const long calls = injector.calls;
		EXPECT_TRUE(live.empty());
		ASSERT_GE(calls, 1);
		for (long n = 0; n < calls; n++) {
			memset(&a, 0xab, sizeof(a));
			len = 777;
			log.clear();
			injector.calls = 0;
			injector.fail_at = n;
			injector.armed = true;
			EXPECT_EQ(ippool_aton(&a, &len, text, 0), -1);
			injector.armed = false;
			EXPECT_EQ(log.text(), "Failed to allocate memory for the address text\n");
			EXPECT_EQ(len, 777u);
			EXPECT_EQ(a.len, 0xab);
			EXPECT_TRUE(live.empty()) << live.size() << " blocks left";
		}
		injector.live = nullptr;
	}
}

INSTANTIATE_TEST_SUITE_P(Table, PoolAllocFailure, testing::ValuesIn(constructions),
                         [](const testing::TestParamInfo<Construction> &p) {
	                         std::string n;
	                         for (const char *c = p.param.name; *c; c++)
		                         n += isalnum((unsigned char)*c) ? *c : '_';
	                         return n;
                         });

} // namespace
