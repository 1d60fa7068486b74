// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * Misuses of the C++ lease layer that must not compile, one per value of
 * MISUSE, built with warnings as errors by the cxx.lease_misuse.* tests: a
 * result or a status dropped unseen. MISUSE 0 is the correct use of the
 * same calls, which must build.
 */
#include <gwcore/lease.hpp>

void misuse(gwcore::lease::store &st, const gwcore::lease::pool &pool, const in46_addr &addr)
{
#if MISUSE == 0
	auto got = pool.alloc("a", addr);
	auto back = pool.release("a");
	auto flushed = st.flush();
	auto opened = gwcore::lease::store::open("sqlite:/nowhere");
	int walked = st.for_each([](const gwcore_lease &) {});
	int closed = st.close();
	(void)got;
	(void)back;
	(void)flushed;
	(void)opened;
	(void)walked;
	(void)closed;
#elif MISUSE == 1 /* a lease taken, its refusal unseen */
	pool.alloc("a", addr);
#elif MISUSE == 2 /* a release refused unseen */
	pool.release("a");
#elif MISUSE == 3 /* a failed flush: changes not durable, unseen */
	st.flush();
#elif MISUSE == 4 /* a store opened and closed at once, or its refusal unseen */
	gwcore::lease::store::open("sqlite:/nowhere");
#elif MISUSE == 5 /* a walk cut short by a read failure, unseen */
	st.for_each([](const gwcore_lease &) {});
#elif MISUSE == 6 /* a close that lost changes, unseen */
	st.close();
#else
#error "unknown MISUSE"
#endif
}
