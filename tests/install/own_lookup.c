/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 *
 * A program linked against the shared libgwcore that may define functions of
 * its own with the names of the library's (OWN_FUNCTIONS), as an integrator's
 * code might: lookup(), in46a_inc(), ippool_hashadd(), ippool_hashdel(). The
 * library calls each of them inside itself: ippool_hash() for an address of an
 * unusual length, construction that skips the network address, static
 * allocation and release. The program prints what the library computes and how
 * often the library called the program's functions; the test compares that
 * with the same program built without them: the library's results must not
 * change, and it must never call the program's functions, because its calls of
 * its own functions stay inside it.
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <arpa/inet.h>

#include <gwcore/ippool.h>
#include <gwcore/lookup.h>

static int own_calls;

#ifdef OWN_FUNCTIONS
uint64_t lookup(const uint8_t *k, uint64_t length, uint64_t level)
{
	(void)k;
	(void)length;
	(void)level;
	own_calls++;
	return 42;
}

void in46a_inc(struct in46_addr *addr)
{
	own_calls++;
	for (int i = (int)addr->len - 1; i >= 0; i--) {
		if (++addr->v6.s6_addr[i] != 0)
			break;
	}
}

int ippool_hashadd(struct ippool *pool, struct ippool_member *member)
{
	(void)pool;
	(void)member;
	own_calls++;
	return 0;
}

int ippool_hashdel(struct ippool *pool, struct ippool_member *member)
{
	(void)pool;
	(void)member;
	own_calls++;
	return 0;
}
#endif

/*
 * A pool of 192.168.23.0/29 without its network address (construction steps
 * past it with in46a_inc()) and a static range 10.0.0.0/30: one dynamic
 * address allocated, found and released, one static address allocated (filed
 * with ippool_hashadd()), found and released (ippool_hashdel()).
 */
static int pool_round(void)
{
	struct in46_prefix dyn;
	struct in46_prefix stat;
	struct in46_addr req;
	struct ippool *pool = NULL;
	struct ippool_member *member = NULL;
	struct ippool_member *found = NULL;
	size_t prefixlen = 0;
	int ok;

	memset(&dyn, 0, sizeof(dyn));
	memset(&stat, 0, sizeof(stat));
	memset(&req, 0, sizeof(req));
	if (ippool_aton(&dyn.addr, &prefixlen, "192.168.23.0/29", 0) != 0)
		return 0;
	dyn.prefixlen = (uint8_t)prefixlen;
	if (ippool_aton(&stat.addr, &prefixlen, "10.0.0.0/30", 0) != 0)
		return 0;
	stat.prefixlen = (uint8_t)prefixlen;
	if (ippool_new(&pool, &dyn, &stat, IPPOOL_SKIP_NETWORK, NULL, 0) != 0)
		return 0;
	req.len = 4;
	ok = ippool_newip(pool, &member, &req, 0) == 0 &&
	     strcmp(in46a_ntoa(&member->addr), "192.168.23.1") == 0 &&
	     ippool_getip(pool, &found, &member->addr) == 0 && found == member &&
	     ippool_freeip(pool, member) == 0;
	if (ok && inet_pton(AF_INET, "10.0.0.2", &req.v4) == 1)
		ok = ippool_newip(pool, &member, &req, 1) == 0 && member->inuse == 2 &&
		     ippool_getip(pool, &found, &req) == 0 && found == member &&
		     ippool_freeip(pool, member) == 0 && ippool_getip(pool, &found, &req) != 0;
	ippool_free(pool);
	return ok;
}

int main(void)
{
	struct in46_addr v4;
	struct in46_addr v6;
	struct in46_addr odd;

	memset(&v4, 0, sizeof(v4));
	memset(&v6, 0, sizeof(v6));
	memset(&odd, 0, sizeof(odd));
	v4.len = 4;
	v6.len = 16;
	odd.len = 3; /* no member has it: ippool_hash() takes the general hash, lookup() */
	if (inet_pton(AF_INET, "192.168.23.1", &v4.v4) != 1 ||
	    inet_pton(AF_INET6, "2001:db8::1", &v6.v6) != 1)
		return 1;
	memcpy(odd.v6.s6_addr, "abc", 3);
	/* What the program's own call of lookup() reaches, to show which one is in effect. */
	printf("program's lookup(\"abc\"): %" PRIu64 "\n", lookup((const uint8_t *)"abc", 3, 0));
	own_calls = 0;
	printf("ippool_hash(192.168.23.1): %" PRIu64 "\n", ippool_hash(&v4));
	printf("ippool_hash(2001:db8::1): %" PRIu64 "\n", ippool_hash(&v6));
	printf("ippool_hash(3 bytes \"abc\"): %" PRIu64 "\n", ippool_hash(&odd));
	printf("pool built, allocated from, searched and released: %s\n",
	       pool_round() ? "yes" : "no");
	printf("the program's functions called by the library: %d\n", own_calls);
	return 0;
}
