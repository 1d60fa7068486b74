/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 *
 * A program linked against the shared libgwcore that may define a function
 * named lookup() of its own (OWN_LOOKUP), as an integrator's code might. It
 * prints ippool_hash() of two addresses; the test compares that with the same
 * program built without its own lookup(): the library's hash must not change,
 * because its calls of its own functions stay inside it.
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <arpa/inet.h>

#include <gwcore/ippool.h>
#include <gwcore/lookup.h>

#ifdef OWN_LOOKUP
uint64_t lookup(const uint8_t *k, uint64_t length, uint64_t level)
{
	(void)k;
	(void)length;
	(void)level;
	return 42;
}
#endif

int main(void)
{
	struct in46_addr v4;
	struct in46_addr v6;

	memset(&v4, 0, sizeof(v4));
	memset(&v6, 0, sizeof(v6));
	v4.len = 4;
	v6.len = 16;
	if (inet_pton(AF_INET, "192.168.23.1", &v4.v4) != 1 ||
	    inet_pton(AF_INET6, "2001:db8::1", &v6.v6) != 1)
		return 1;
	/* What the program's own calls of lookup() reach, to show which one is in effect. */
	printf("program's lookup(\"abc\"): %" PRIu64 "\n", lookup((const uint8_t *)"abc", 3, 0));
	printf("ippool_hash(192.168.23.1): %" PRIu64 "\n", ippool_hash(&v4));
	printf("ippool_hash(2001:db8::1): %" PRIu64 "\n", ippool_hash(&v6));
	return 0;
}
