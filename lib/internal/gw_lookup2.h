/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * The pool's member hash, lookup2 on 64-bit words, as inline code: the mix
 * and the forms for the three key lengths the pool files under (4, 8 and 16
 * bytes). Internal; lookup() in lookup.cpp is the general form, and every
 * form here gives exactly its result for the same key.
 */
#ifndef GW_INTERNAL_GW_LOOKUP2_H
#define GW_INTERNAL_GW_LOOKUP2_H

#include <stdint.h>

#include "gw_bytes.h"

/* The golden ratio, an arbitrary value; its upper half is zero. */
#define GW_LOOKUP2_GOLDEN ((uint64_t)0x9e3779b9)

/*
 * Each row feeds the value that the rows above it left. On 64-bit words the
 * right shifts bring bits above bit 31 down into the low half, which is what
 * the pool's bucket mask sees.
 */
static inline void gw_lookup2_mix(uint64_t *pa, uint64_t *pb, uint64_t *pc)
{
	uint64_t a = *pa, b = *pb, c = *pc;

	a -= b;
	a -= c;
	a ^= c >> 13;
	b -= c;
	b -= a;
	b ^= a << 8;
	c -= a;
	c -= b;
	c ^= b >> 13;
	a -= b;
	a -= c;
	a ^= c >> 12;
	b -= c;
	b -= a;
	b ^= a << 16;
	c -= a;
	c -= b;
	c ^= b >> 5;
	a -= b;
	a -= c;
	a ^= c >> 3;
	b -= c;
	b -= a;
	b ^= a << 10;
	c -= a;
	c -= b;
	c ^= b >> 15;
	*pa = a;
	*pb = b;
	*pc = c;
}

/* lookup(k, 4, 0): the four bytes go to a, the length to c. */
static inline uint64_t gw_lookup2_4(const void *k)
{
	uint64_t a = GW_LOOKUP2_GOLDEN + gw_load32le(k);
	uint64_t b = GW_LOOKUP2_GOLDEN;
	uint64_t c = 4;

	gw_lookup2_mix(&a, &b, &c);
	return c;
}

/* lookup(k, 8, 0): bytes 0-3 to a, 4-7 to b. */
static inline uint64_t gw_lookup2_8(const void *k)
{
	const uint8_t *p = (const uint8_t *)k;
	uint64_t a = GW_LOOKUP2_GOLDEN + gw_load32le(p);
	uint64_t b = GW_LOOKUP2_GOLDEN + gw_load32le(p + 4);
	uint64_t c = 8;

	gw_lookup2_mix(&a, &b, &c);
	return c;
}

/* lookup(k, 16, 0): one whole 12-byte block, then bytes 12-15 to a. */
static inline uint64_t gw_lookup2_16(const void *k)
{
	const uint8_t *p = (const uint8_t *)k;
	uint64_t a = GW_LOOKUP2_GOLDEN + gw_load32le(p);
	uint64_t b = GW_LOOKUP2_GOLDEN + gw_load32le(p + 4);
	uint64_t c = gw_load32le(p + 8);

	gw_lookup2_mix(&a, &b, &c);
	c += 16;
	a += gw_load32le(p + 12);
	gw_lookup2_mix(&a, &b, &c);
	return c;
}

#endif /* GW_INTERNAL_GW_LOOKUP2_H */
