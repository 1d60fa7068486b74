/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * A C program built against the installed library only: every public header
 * must compile as C11, and pkg-config's flags must link the static libraries.
 * It builds an IPv4 pool, allocates and releases an address, and encodes and
 * decodes an IPv4v6 End User Address. Exit status 1 at the first check that
 * does not hold.
 */
#include <stdio.h>
#include <string.h>

#include <arpa/inet.h>

#include <gwcore/debug.h>
#include <gwcore/in46_addr.h>
#include <gwcore/ippool.h>
#include <gwcore/lookup.h>
#include <gwcore/version.h>
#include <velacore/core/bit16gen.h>
#include <velacore/core/bit32gen.h>
#include <velacore/logging.h>
#include <velacore/msgb.h>
#include <velacore/utils.h>

#include "consumer_check.h"

static int check_pool(void)
{
	struct in46_prefix dyn;
	struct in46_addr req;
	struct ippool *pool = NULL;
	struct ippool_member *member = NULL;
	struct ippool_member *found = NULL;
	size_t prefixlen = 0;

	memset(&dyn, 0, sizeof(dyn));
	CHECK(ippool_aton(&dyn.addr, &prefixlen, "192.168.23.0/30", 0) == 0);
	CHECK(dyn.addr.len == 4 && prefixlen == 30);
	dyn.prefixlen = (uint8_t)prefixlen;

	CHECK(ippool_new(&pool, &dyn, NULL, IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST, NULL, 0) ==
	      0);
	CHECK(pool->listsize == 2);

	memset(&req, 0, sizeof(req));
	req.len = 4;
	CHECK(ippool_newip(pool, &member, &req, 0) == 0);
	CHECK(member->inuse == 1);
	CHECK(strcmp(in46a_ntoa(&member->addr), "192.168.23.1") == 0);
	CHECK(ippool_getip(pool, &found, &member->addr) == 0 && found == member);

	CHECK(ippool_freeip(pool, member) == 0);
	CHECK(member->inuse == 0);
	/* Released last, so handed out last: the next request gets .2. */
	CHECK(ippool_newip(pool, &member, &req, 0) == 0);
	CHECK(strcmp(in46a_ntoa(&member->addr), "192.168.23.2") == 0);
	CHECK(ippool_freeip(pool, member) == 0);

	CHECK(ippool_free(pool) == 0);
	return 0;
}

static int check_eua(void)
{
	struct in46_addr pair[2];
	struct in46_addr out[2];
	struct eua_value eua;
	const uint8_t v4[4] = {10, 11, 12, 13};

	memset(pair, 0, sizeof(pair));
	memset(out, 0, sizeof(out));
	memset(&eua, 0, sizeof(eua));
	pair[0].len = 16;
	CHECK(inet_pton(AF_INET6, "2001:db8::1", &pair[0].v6) == 1);
	pair[1].len = 4;
	memcpy(&pair[1].v4, v4, sizeof(v4));

	CHECK(in46a_to_eua(pair, 2, &eua) == 0);
	CHECK(eua.l == 22);
	CHECK(eua.v[0] == PDP_EUA_ORG_IETF && eua.v[1] == PDP_EUA_TYPE_v4v6);
	CHECK(memcmp(&eua.v[2], v4, sizeof(v4)) == 0);
	CHECK(vela_load32be(&eua.v[2]) == 0x0a0b0c0du);

	CHECK(in46a_from_eua(&eua, out) == 2);
	CHECK(in46a_equal(&out[0], &pair[1]) == 1);
	CHECK(in46a_equal(&out[1], &pair[0]) == 1);
	return 0;
}

int main(void)
{
	/* Logging as a library user sets it up: no context of its own needed. */
	if (vela_init_logging2(NULL, &log_info) != 0) {
		fprintf(stderr, "logging set-up failed\n");
		return 1;
	}
	/* The library it runs with is the one its headers describe. */
	if (strcmp(gwcore_version(), GWCORE_VERSION_STRING) != 0) {
		fprintf(stderr, "gwcore_version() %s, headers %s\n", gwcore_version(),
		        GWCORE_VERSION_STRING);
		return 1;
	}
	/* The hash is part of the installed interface: its value for "abc" is fixed. */
	if (lookup((const uint8_t *)"abc", 3, 0) != 0x718A5C8B1BB225C7ull) {
		fprintf(stderr, "lookup(\"abc\") gives a different hash\n");
		return 1;
	}
	if (check_pool() != 0 || check_eua() != 0)
		return 1;
	printf("C consumer: pool and End User Address checks passed\n");
	return 0;
}
