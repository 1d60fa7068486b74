// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/* The invariant checker must see each kind of damage it is there to catch. */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "log_capture.h"
#include "pool_check.h"
#include "pool_helpers.h"

namespace
{

// Breaks a freshly built pool in one chosen way per table entry and looks for the matching words
// in the report of pool_check(). The function in an entry may alter the pool or the list of held
// members, since the checker is given both. Every round builds its own pool with one dynamic and
// one static member taken, so the harm of one entry can't reach the next.
struct Damage {
	const char *what;
	/* Damages the pool (dynamic 10.0.0.0/29, static 10.1.0.0/30; d and s in use). */
	std::function<void(struct ippool *, struct ippool_member *d, struct ippool_member *s,
	                   std::vector<const struct ippool_member *> &held)>
	        apply;
	// nullptr when the report must be empty.
	const char *finding; /* a piece of the description */
};

TEST(PoolCheck, FindsEachKindOfDamage)
{
	using Held = std::vector<const struct ippool_member *>;
	// The entries rely on the slots after setup: 0 to 7 are dynamic and 8 to 11 static, with d in
	// slot 0 and s in slot 8, so slots 1 to 7 are free and linked in order. The first entry
	// changes nothing and shows that the setup alone causes no finding.
	const Damage damages[] = {
	        {"nothing",
	         [](struct ippool *, struct ippool_member *, struct ippool_member *, Held &) {},
	         nullptr},
	        {"wrong prev",
	         [](struct ippool *p, auto, auto, Held &) { p->members[3].prev = &p->members[1]; },
	         "wrong prev"},
	        {"lastdyn short",
	         [](struct ippool *p, auto, auto, Held &) { p->lastdyn = &p->members[6]; },
	         "does not end"},
	        {"free member off the list",
	         [](struct ippool *p, auto, auto, Held &) {
		         // Slot 4 lies between the free slots 3 and 5, so neither link is null here.
		         struct ippool_member *m = &p->members[4];
		         m->prev->next = m->next;
		         m->next->prev = m->prev;
		         m->prev = m->next = nullptr;
	         },
	         "on no list"},
	        {"list loops",
	         [](struct ippool *p, auto, auto, Held &) { p->members[5].next = &p->members[2]; },
	         "twice"},
	        {"in use on a list",
	         [](struct ippool *p, auto, auto, Held &) { p->members[2].inuse = 1; }, "inuse 1"},
	        {"free static not blank",
	         [](struct ippool *p, auto, auto, Held &) { p->laststat->addr = ip("10.1.0.3"); },
	         "not blank"},
	        {"dynamic member out of the hash",
	         [](struct ippool *p, auto, auto, Held &) { ippool_hashdel(p, &p->members[5]); },
	         "missing from the hash"},
	        {"free static member in the hash",
	         [](struct ippool *p, auto, auto, Held &) {
		         struct ippool_member *m = p->laststat;
		         m->addr = ip("10.1.0.3");
		         ippool_hashadd(p, m);
		         // The address served only to pick a bucket. Blank again, the member looks like a
		         // normal free static one, and just its place in a chain is wrong.
		         m->addr = {};
	         },
	         "hash"},
	        {"member in a foreign bucket",
	         [](struct ippool *p, auto, auto, Held &) { p->members[4].addr = ip("10.0.0.99"); },
	         "hashes to"},
	        {"chain loops",
	         [](struct ippool *p, auto, auto, Held &) {
		         struct ippool_member *m = &p->members[1];
		         struct ippool_member **head =
		                 &p->buckets[ippool_hash(&m->addr) & p->bucketmask];
		         // The walk ends at the tail, which is then tied to the head. A member alone in
		         // its bucket ends up pointing to itself, which is a loop too.
		         while (m->hashnext)
			         m = m->hashnext;
		         m->hashnext = *head;
	         },
	         "twice in the hash"},
	        {"held member dropped", [](struct ippool *, auto, auto, Held &h) { h.pop_back(); },
	         "nobody holds it"},
	        {"member held twice",
	         [](struct ippool *, auto d, auto, Held &h) { h.push_back(d); }, "held twice"},
	        {"free member held",
	         [](struct ippool *p, auto, auto, Held &h) { h.push_back(p->firstdyn); },
	         "marked free"},
	        {"static marked dynamic",
	         [](struct ippool *, auto, auto s, Held &) { s->inuse = 1; }, "static member"},
	        {"userdata kept on release",
	         [](struct ippool *p, auto, auto, Held &) { p->firstdyn->userdata = p; },
	         "userdata"},
	};

	for (const Damage &dmg : damages) {
		SCOPED_TRACE(dmg.what);
		LogCapture log;
		struct in46_prefix dyn = pfx("10.0.0.0/29");
		struct in46_prefix stat = pfx("10.1.0.0/30");
		struct ippool *pool;
		ASSERT_EQ(ippool_new(&pool, &dyn, &stat, 0, nullptr, 0), 0);
		struct in46_addr any = ip("0.0.0.0");
		struct in46_addr want = ip("10.1.0.1");
		struct ippool_member *d, *s;
		ASSERT_EQ(ippool_newip(pool, &d, &any, 0), 0);
		ASSERT_EQ(ippool_newip(pool, &s, &want, 1), 0);
		Held held = {d, s};

		dmg.apply(pool, d, s, held);
		// A /29 gives 8 dynamic members.
		std::string found = pool_check(pool, held, 8);
		if (dmg.finding)
			EXPECT_NE(found.find(dmg.finding), std::string::npos) << "found: " << found;
		else
			EXPECT_EQ(found, "");
		ippool_free(pool);
	}
}

} // namespace
