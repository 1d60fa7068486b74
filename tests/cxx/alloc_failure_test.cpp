// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * gwcore::pool::create() and from_text() when ippool_new runs out of memory:
 * each refused, and whatever ippool_new had built freed by the layer. This
 * program is linked with -Wl,--wrap for calloc and free (the pool's record
 * and arrays come from calloc): while armed, the wrappers fail the n-th
 * calloc and keep account of the blocks it gave, so a partial pool left
 * behind shows in any build, not only under LeakSanitizer.
 */
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <gwcore/ippool.hpp>
#include "log_capture.h"

extern "C" {
void *__real_calloc(size_t n, size_t size);
void __real_free(void *p);
}

namespace
{

/* While armed: calls counted, the one to fail, the blocks still allocated. */
struct CallocFailure {
	bool armed = false;
	long calls = 0;
	long fail_at = -1;
	std::set<void *> live;
};

CallocFailure injector;

} // namespace

extern "C" {
void *__wrap_calloc(size_t n, size_t size)
{
	if (injector.armed && injector.calls++ == injector.fail_at)
		return nullptr;
	void *p = __real_calloc(n, size);
	if (injector.armed && p)
		injector.live.insert(p);
	return p;
}

void __wrap_free(void *p)
{
	if (p)
		injector.live.erase(p);
	__real_free(p);
}
}

namespace
{

using gwcore::pool;
using gwcore::refusal;

/* create() and from_text() with the n-th calloc failing; -1: none fails. */
struct Attempt {
	bool ok;
	long calls;
	std::string log;
};

template <class Build> Attempt attempt(long fail_at, Build build)
{
	LogCapture log;
	injector.live.clear();
	injector.calls = 0;
	injector.fail_at = fail_at;
	injector.armed = true;
	bool ok;
	{
		auto made = build();
		ok = bool(made);
		if (!ok) {
			EXPECT_EQ(made.refusal(), refusal::refused);
		}
	} /* a pool that was made is freed here, as a refused one must already be */
	injector.armed = false;
	EXPECT_TRUE(injector.live.empty()) << injector.live.size() << " blocks left";
	return {ok, injector.calls, log.text()};
}

TEST(CxxPoolAllocFailure, PartialPoolsAreFreed)
{
	static const in46_prefix dyn = [] {
		in46_prefix p{};
		size_t len = 0;
		EXPECT_EQ(ippool_aton(&p.addr, &len, "10.0.0.0/28", 0), 0);
		p.prefixlen = static_cast<uint8_t>(len);
		return p;
	}();
	const struct {
		const char *name;
		gwcore::result<pool> (*build)();
	} builds[] = {
	        {"create", [] { return pool::create(&dyn, nullptr); }},
	        {"from_text", [] { return pool::from_text("10.0.0.0/28", "10.1.0.0/30"); }},
	};
	const std::string messages[] = {
	        "Failed to allocate memory for ippool\n",
	        "Failed to allocate memory for members in ippool\n",
	        "Failed to allocate memory for hash members in ippool\n",
	};
	for (const auto &b : builds) {
		SCOPED_TRACE(b.name);
		Attempt whole = attempt(-1, b.build);
		ASSERT_TRUE(whole.ok);
		ASSERT_EQ(whole.calls, 3) << "the record, the members, the buckets";
		for (long n = 0; n < whole.calls; n++) {
			SCOPED_TRACE("calloc call " + std::to_string(n) + " fails");
			Attempt failed = attempt(n, b.build);
			EXPECT_FALSE(failed.ok);
			EXPECT_EQ(failed.log, messages[n]);
		}
	}
}

} // namespace
