// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include "pool_check.h"

#include <cstdint>
#include <cstring>
#include <sstream>

namespace
{

/* Where the walk of the lists found a member. */
enum Place { NOWHERE, DYN_LIST, STAT_LIST };

// Checks one pool step by step and stops at the first fault, leaving its description in why. The
// order in run() matters: record() shows that the arrays and sizes can be used, split() settles
// first_static, the two list() walks fill place for off_lists(), and hash() and counters() rely on
// first_static. held() comes after a successful run().
struct Checker {
	const struct ippool *pool;
	std::vector<Place> place;
	std::vector<bool> in_hash;
	/* Slots before this index are dynamic, the rest static. */
	uint32_t first_static = 0;
	std::ostringstream why;

	bool fail()
	{
		return false;
	}

	/* The slot of m, or -1 when m does not point at a member of the array. */
	int64_t slot(const struct ippool_member *m) const
	{
		// The addresses are compared as integers because m may be a stray pointer, for which
		// pointer subtraction is undefined. The offset must be a whole number of members inside
		// the array: with listsize 3, an offset of two member sizes gives slot 2, while three
		// sizes or half a size gives -1.
		uintptr_t base = (uintptr_t)pool->members;
		uintptr_t at = (uintptr_t)m;

		if (!m || at < base)
			return -1;
		uintptr_t off = at - base;
		if (off % sizeof(*m) != 0 || off / sizeof(*m) >= pool->listsize)
			return -1;
		return (int64_t)(off / sizeof(*m));
	}

	static bool blank(const struct in46_addr &a)
	{
		// A zero len is not enough: address bytes left over from an earlier use also make the
		// member not blank.
		static const struct in6_addr zero6 = {};

		return a.len == 0 && memcmp(&a.v6, &zero6, sizeof(zero6)) == 0;
	}

	bool record()
	{
		if (!pool) {
			why << "pool is null";
			return fail();
		}
		if (pool->listsize > 0 && !pool->members) {
			why << "listsize " << pool->listsize << " without a member array";
			return fail();
		}
		if (!pool->buckets) {
			why << "no bucket array";
			return fail();
		}
		// The range is tested first, as a shift by a negative or too large count is undefined.
		// With bucketbits 3, bucketcount must be 8 and bucketmask 7.
		if (pool->bucketbits < 0 || pool->bucketbits > 30 ||
		    pool->bucketcount != (uint32_t)1 << pool->bucketbits ||
		    pool->bucketmask != pool->bucketcount - 1) {
			why << "bucketcount " << pool->bucketcount << ", bucketbits "
			    << pool->bucketbits << " and bucketmask " << pool->bucketmask
			    << " disagree";
			return fail();
		}
		// For listsize 5 only 8 passes: 4 is too small, and half of 16 would still be enough. A
		// listsize of 0 or 1 needs a single bucket.
		if (pool->bucketcount < pool->listsize ||
		    (pool->bucketcount > 1 && pool->bucketcount / 2 >= pool->listsize)) {
			why << "bucketcount " << pool->bucketcount
			    << " is not the smallest power of two not below listsize "
			    << pool->listsize;
			return fail();
		}
		return true;
	}

	/* Dynamic slots come first: a dynamic member never looks like a static one. */
	bool split(long dynamic_count)
	{
		if (dynamic_count > (long)pool->listsize) {
			why << "listsize " << pool->listsize << " is below the " << dynamic_count
			    << " dynamic members";
			return fail();
		}
		first_static = dynamic_count >= 0 ? (uint32_t)dynamic_count : pool->listsize;
		for (uint32_t i = 0; dynamic_count < 0 && i < pool->listsize; i++) {
			const struct ippool_member &m = pool->members[i];

			// These values cannot occur in a valid dynamic slot. With inuse 0, 1, 2 and len 4, 4,
			// 4 the loop stops at the third slot, so first_static becomes 2; if no slot matches,
			// the whole array counts as dynamic.
			if (m.inuse == 2 || m.addr.len == 0 || m.addr.len == 16) {
				first_static = i;
				break;
			}
		}
		uint8_t dynlen = first_static > 0 ? pool->members[0].addr.len : 0;
		for (uint32_t i = 0; i < pool->listsize; i++) {
			const struct ippool_member &m = pool->members[i];

			if (m.owner != pool) {
				why << "member " << i << " has another owner";
				return fail();
			}
			// Dynamic slots have an address even while free, so their len is checked in either
			// state and must equal that of slot 0. A static slot is blank when free, and has inuse
			// 2 with len 4 or 16 when used.
			if (i < first_static) {
				if ((m.addr.len != 4 && m.addr.len != 8) || m.addr.len != dynlen ||
				    (m.inuse != 0 && m.inuse != 1)) {
					why << "dynamic member " << i << " has len "
					    << (int)m.addr.len << " and inuse " << m.inuse;
					return fail();
				}
			} else if (m.inuse == 0 ? !blank(m.addr)
			                        : m.inuse != 2 ||
			                                  (m.addr.len != 4 && m.addr.len != 16)) {
				why << "static member " << i << " has len " << (int)m.addr.len
				    << " and inuse " << m.inuse
				    << (m.inuse == 0 ? " but is not blank" : "");
				return fail();
			}
		}
		return true;
	}

	// Follows next from first, turning each link into a slot number before the member is read, so
	// a stray link is reported and not followed. Both calls share place, so a member on both lists
	// is caught in the second walk.
	bool list(const char *name, const struct ippool_member *first,
	          const struct ippool_member *last, Place where)
	{
		const struct ippool_member *prev = nullptr;
		const struct ippool_member *m = first;

		if (!first != !last) {
			why << name << " list has only one end set";
			return fail();
		}
		for (uint32_t steps = 0; m; steps++, prev = m, m = m->next) {
			int64_t i = slot(m);

			if (i < 0) {
				why << name << " list links outside the member array";
				return fail();
			}
			// The mark also ends a list that loops, because the walk comes back to a slot it has
			// already marked.
			if (place[i] != NOWHERE || steps > pool->listsize) {
				why << "member " << i << " met twice on the lists (" << name
				    << " list)";
				return fail();
			}
			place[i] = where;
			if (m->prev != prev) {
				why << name << " list: member " << i << " has a wrong prev";
				return fail();
			}
			if (m->inuse != 0) {
				why << name << " list holds member " << i << " with inuse "
				    << m->inuse;
				return fail();
			}
			if ((where == DYN_LIST) != ((uint32_t)i < first_static)) {
				why << name << " list holds member " << i << " of the other part";
				return fail();
			}
			if (m->userdata) {
				why << "free member " << i << " keeps userdata";
				return fail();
			}
		}
		// prev is now the last member reached, or null for an empty list, so one comparison covers
		// both cases.
		if (prev != last) {
			why << name << " list does not end at its last member";
			return fail();
		}
		return true;
	}

	// Needs both list() walks done: a slot still marked NOWHERE is then on neither list, so it
	// must be in use and have no links.
	bool off_lists()
	{
		for (uint32_t i = 0; i < pool->listsize; i++) {
			const struct ippool_member &m = pool->members[i];

			if (place[i] != NOWHERE)
				continue;
			if (m.inuse == 0) {
				why << "free member " << i << " is on no list";
				return fail();
			}
			if (m.prev || m.next) {
				why << "member " << i << " in use keeps list links";
				return fail();
			}
		}
		return true;
	}

	// Walks the chains first, marking in_hash, then compares the marks with what the state of each
	// slot demands. The second pass finds members that are missing, which the chains alone cannot
	// show.
	bool hash()
	{
		uint32_t walked = 0;

		for (uint32_t b = 0; b < pool->bucketcount; b++) {
			for (const struct ippool_member *m = pool->buckets[b]; m; m = m->hashnext) {
				int64_t i = slot(m);

				if (i < 0) {
					why << "bucket " << b << " links outside the member array";
					return fail();
				}
				// A looping chain returns to a marked slot, so this test also makes the walk end.
				if (in_hash[i] || ++walked > pool->listsize) {
					why << "member " << i << " is twice in the hash (bucket "
					    << b << ")";
					return fail();
				}
				in_hash[i] = true;
				// The mask keeps the low bits of the hash: with bucketmask 7, a hash of 29 selects
				// bucket 5.
				uint32_t want =
				        (uint32_t)(ippool_hash(&m->addr) & pool->bucketmask);
				if (want != b) {
					why << "member " << i << " is in bucket " << b
					    << " but hashes to " << want;
					return fail();
				}
			}
		}
		for (uint32_t i = 0; i < pool->listsize; i++) {
			const struct ippool_member &m = pool->members[i];
			bool want = i < first_static || m.inuse == 2;

			if (in_hash[i] != want) {
				why << (i < first_static ? "dynamic" : "static") << " member " << i
				    << (want ? " is missing from" : " should not be in")
				    << " the hash";
				return fail();
			}
			if (!want && m.hashnext) {
				why << "static member " << i
				    << " is out of the hash but keeps hashnext";
				return fail();
			}
		}
		return true;
	}

	/* The statistics the pool keeps agree with its members. */
	bool counters()
	{
		uint32_t dyn = 0, stat = 0;

		for (uint32_t i = 0; i < pool->listsize; i++) {
			if (pool->members[i].inuse != 0)
				++(i < first_static ? dyn : stat);
		}
		if (pool->dynsize != first_static) {
			why << "dynsize " << pool->dynsize << " but " << first_static
			    << " dynamic slots";
			return fail();
		}
		// Use is allocations less releases: 10 dynamic allocations and 7 releases must match 3
		// dynamic members in use.
		uint64_t dynuse = pool->dynallocs - pool->dynreleases;
		uint64_t statuse = pool->statallocs - pool->statreleases;
		if (dynuse != dyn || statuse != stat) {
			why << "counted in use: " << dynuse << " dynamic, " << statuse
			    << " static; the members: " << dyn << " and " << stat;
			return fail();
		}
		if (pool->dynpeak < dyn || pool->statpeak < stat) {
			why << "peaks " << pool->dynpeak << " and " << pool->statpeak
			    << " below the members in use";
			return fail();
		}
		if (pool->allocbase > pool->dynallocs + pool->statallocs ||
		    pool->releasebase > pool->dynreleases + pool->statreleases) {
			why << "counts below their bases at the reset";
			return fail();
		}
		return true;
	}

	bool run(long dynamic_count)
	{
		if (!record())
			return false;
		place.assign(pool->listsize, NOWHERE);
		in_hash.assign(pool->listsize, false);
		return split(dynamic_count) &&
		       list("dynamic", pool->firstdyn, pool->lastdyn, DYN_LIST) &&
		       list("static", pool->firststat, pool->laststat, STAT_LIST) && off_lists() &&
		       hash() && counters();
	}

	// Compares in both directions: a held member must be distinct and in use, and a member in use
	// must be held. It reads the pool without checking it, so run() must have passed.
	bool held(const std::vector<const ippool_member *> &members)
	{
		std::vector<bool> seen(pool->listsize, false);

		for (const struct ippool_member *m : members) {
			int64_t i = slot(m);

			if (i < 0) {
				why << "a held member is not one of the pool's";
				return fail();
			}
			if (seen[i]) {
				why << "member " << i << " is held twice";
				return fail();
			}
			seen[i] = true;
			if (m->inuse == 0) {
				why << "held member " << i << " is marked free";
				return fail();
			}
		}
		for (uint32_t i = 0; i < pool->listsize; i++) {
			if (pool->members[i].inuse != 0 && !seen[i]) {
				why << "member " << i << " is in use but nobody holds it";
				return fail();
			}
		}
		return true;
	}
};

} // namespace

std::string pool_check(const struct ippool *pool, long dynamic_count)
{
	Checker c{pool, {}, {}, 0, {}};

	return c.run(dynamic_count) ? std::string() : c.why.str();
}

std::string pool_check(const struct ippool *pool, const std::vector<const ippool_member *> &held,
                       long dynamic_count)
{
	Checker c{pool, {}, {}, 0, {}};

	return c.run(dynamic_count) && c.held(held) ? std::string() : c.why.str();
}
