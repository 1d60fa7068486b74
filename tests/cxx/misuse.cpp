// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * Misuses of the C++ layer that must not compile, one per value of MISUSE,
 * built with warnings as errors by the cxx.misuse.* tests; each of those
 * passes only when its build fails with the compiler's message for that
 * misuse (tests/cxx/CMakeLists.txt). MISUSE 0 is the correct use of the same
 * calls, which must build, so that a failure of the others is theirs and not
 * a broken include path or a typo here.
 */
#include <gwcore/ippool.hpp>

void misuse(gwcore::pool &pool, const gwcore::pool &cpool, gwcore::lease &held, ippool *raw,
            ippool_member *m, const gwcore::address &addr)
{
#if MISUSE == 0
	auto got = pool.allocate(addr);
	auto kept = pool.lease(addr);
	(void)pool.give_back(m);
	(void)held.give_back();
	auto made = gwcore::pool::from_text("10.0.0.0/8");
	auto adopted = gwcore::pool::adopt(raw);
	auto leased = pool.adopt_lease(m);
	const ippool_member *found = cpool.find(addr);
	const in46_addr &c = addr.c();
	ippool_free(pool.release());
	pool.reset();
	(void)got;
	(void)kept;
	(void)made;
	(void)adopted;
	(void)leased;
	(void)found;
	(void)c;
#elif MISUSE == 1 /* a dropped lease gives its member back at once */
	pool.lease(addr);
#elif MISUSE == 2 /* a dropped allocation loses its member */
	pool.allocate(addr);
#elif MISUSE == 3 /* a refused give-back goes unseen */
	pool.give_back(m);
#elif MISUSE == 4
	held.give_back();
#elif MISUSE == 5  /* a built pool freed at once, or a refusal unseen */
	gwcore::pool::from_text("10.0.0.0/8");
#elif MISUSE == 6  /* the C pool handed over and lost */
	pool.release();
#elif MISUSE == 7  /* a member adopted implicitly, then given back twice */
	gwcore::lease l(raw, m);
	(void)l;
#elif MISUSE == 8  /* a C pool adopted implicitly by a second handle */
	gwcore::pool p(raw);
	(void)p;
#elif MISUSE == 9  /* a leased member given back behind the lease: two leases on one member */
	(void)pool.give_back(held.get());
#elif MISUSE == 10 /* reset(p.get()) frees the pool and keeps using it */
	pool.reset(pool.get());
#elif MISUSE == 11 /* find() of a const handle hands out a member to change */
	ippool_member *found = cpool.find(addr);
	(void)found;
#elif MISUSE == 12 /* an address reaches a C function without being asked */
	const in46_addr &c = addr;
	(void)c;
#else
#error "unknown MISUSE"
#endif
}
