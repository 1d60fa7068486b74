/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/* Shared pieces of the pool tests: prefixes and addresses from text. */
#ifndef GW_TEST_POOL_HELPERS_H
#define GW_TEST_POOL_HELPERS_H

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/in46_addr.h>
#include <gwcore/ippool.h>
#include "pool_snapshot.h"

/* A numeric prefix text as ippool_aton() reads it; never a host name. */
inline struct in46_prefix pfx(const char *text)
{
	struct in46_prefix p;
	size_t len = 0;

	memset(&p, 0, sizeof(p));
	EXPECT_EQ(ippool_aton(&p.addr, &len, text, 0), 0) << text;
	p.prefixlen = (uint8_t)len;
	return p;
}

inline struct in46_addr ip(const char *text)
{
	return pfx(text).addr;
}

/* A /64 value (length 8) from an IPv6 text. */
inline struct in46_addr ip64(const char *text)
{
	struct in46_addr a = ip(text);

	a.len = 8;
	return a;
}

inline std::string ntoa(const struct in46_addr &a)
{
	return in46a_ntoa(&a);
}

/* Same len and every byte of the address field, the bytes beyond len included. */
inline bool identical_addr(const struct in46_addr &a, const struct in46_addr &b)
{
	return a.len == b.len && memcmp(&a.v6, &b.v6, sizeof(a.v6)) == 0;
}

#endif
