// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * brindle: end-to-end checks of the IP address pool. For each case it builds
 * a pool from prefix and blacklist texts, allocates every member while
 * printing its address, releases a random selection, allocates it again, and
 * checks that the exhausted pool refuses one more request each time.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velacore/utils.h>

#include <gwcore/startup.h>
#include <gwcore/in46_addr.h>
#include <gwcore/ippool.h>

static struct ippool *create_pool(const char *prefix_str, int flags, const char **blacklist_str,
                                  size_t blacklist_size)
{
	struct in46_prefix *blacklist =
	        (struct in46_prefix *)calloc(blacklist_size, sizeof(struct in46_prefix));
	struct in46_prefix pfx;
	struct ippool *pool;
	size_t t;
	int rc;

	/* calloc(0, ...) may give NULL; any other NULL is a failed allocation. */
	VELA_ASSERT(blacklist || blacklist_size == 0);
	for (size_t i = 0; i < blacklist_size; i++) {
		rc = ippool_aton(&blacklist[i].addr, &t, blacklist_str[i], 0);
		VELA_ASSERT(rc == 0);
		blacklist[i].prefixlen = (uint8_t)t;
	}

	memset(&pfx, 0, sizeof(pfx));
	rc = ippool_aton(&pfx.addr, &t, prefix_str, 0);
	VELA_ASSERT(rc == 0);
	pfx.prefixlen = (uint8_t)t;

	rc = ippool_new(&pool, &pfx, NULL, flags, blacklist, blacklist_size);
	VELA_ASSERT(rc == 0);

	/* The pool keeps no reference to the blacklist. */
	free(blacklist);
	return pool;
}

static void test_pool_size(const char *prefix_str, int flags, const char **blacklist_str,
                           size_t blacklist_size, uint32_t expected_size)
{
	struct ippool *pool;
	struct ippool_member *member;
	struct in46_addr addr;
	unsigned int n;
	int rc;

	printf("testing pool for prefix %s, flags=0x%x, blacklist_size=%lu, expected_size=%u\n",
	       prefix_str, (unsigned int)flags, (unsigned long)blacklist_size, expected_size);
	pool = create_pool(prefix_str, flags, blacklist_str, blacklist_size);
	VELA_ASSERT(pool->listsize == expected_size);

	/* All zero: names no address, so every request below is a dynamic one. */
	memset(&addr, 0, sizeof(addr));
	addr.len = pool->members[0].addr.len;

	for (uint32_t i = 0; i < expected_size; i++) {
		member = NULL;
		rc = ippool_newip(pool, &member, &addr, 0);
		VELA_ASSERT(rc == 0);
		VELA_ASSERT(member);
		printf("allocated address %s\n", in46a_ntoa(&member->addr));
	}
	rc = ippool_newip(pool, &member, &addr, 0);
	VELA_ASSERT(rc < 0);

	/* Release a random selection; the pool hands it out again in release order. */
	n = (unsigned int)rand() % pool->listsize;
	for (unsigned int i = 0; i < n; i++) {
		unsigned int k;

		do {
			k = (unsigned int)rand() % pool->listsize;
		} while (!pool->members[k].inuse);
		rc = ippool_freeip(pool, &pool->members[k]);
		VELA_ASSERT(rc == 0);
	}

	for (unsigned int i = 0; i < n; i++) {
		member = NULL;
		rc = ippool_newip(pool, &member, &addr, 0);
		VELA_ASSERT(rc == 0);
		VELA_ASSERT(member);
	}
	rc = ippool_newip(pool, &member, &addr, 0);
	VELA_ASSERT(rc < 0);

	ippool_free(pool);
}

static void test_pool_sizes(void)
{
	/* Only 192.168.23.1 lies in the pool's prefix. */
	const char *blacklist[] = {"176.16.222.10/24", "192.168.23.1/24", "192.168.38.2/24"};

	test_pool_size("192.168.23.0/24", 0, NULL, 0, 256);
	test_pool_size("192.168.23.0/24", IPPOOL_SKIP_NETWORK, NULL, 0, 255);
	test_pool_size("192.168.23.0/24", IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST, NULL, 0,
	               254);
	test_pool_size("192.168.0.0/16", IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST, NULL, 0,
	               65534);
	test_pool_size("192.168.23.0/24", IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST, blacklist,
	               sizeof(blacklist) / sizeof(blacklist[0]), 253);
}

static void test_pool_sizes_v6(void)
{
	test_pool_size("2001:DB8::/56", 0, NULL, 0, 256);
}

int main(int argc, char **argv)
{
	gw_startup(1);
	if (gw_wants_v6(argc, argv))
		test_pool_sizes_v6();
	else
		test_pool_sizes();
	return 0;
}
