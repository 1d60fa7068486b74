/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Byte-order loads and address-family tests shared by the gateway's sources.
 * Internal: never installed, never part of a public header.
 *
 * Every load copies through memcpy, so no pointer needs any alignment, and
 * the compiler turns it into one load (and a byte swap where the host's order
 * differs).
 */
#ifndef GW_INTERNAL_GW_BYTES_H
#define GW_INTERNAL_GW_BYTES_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

/* Four bytes read as the little-endian number p[0] + p[1]*2^8 + p[2]*2^16 + p[3]*2^24. */
static inline uint32_t gw_load32le(const void *p)
{
	uint32_t v;

	memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	v = __builtin_bswap32(v);
#endif
	return v;
}

/* Eight bytes read as one big-endian number: p[0] is the most significant. */
static inline uint64_t gw_load64be(const void *p)
{
	uint64_t v;

	memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	v = __builtin_bswap64(v);
#endif
	return v;
}

/* v as eight big-endian bytes at p. */
static inline void gw_store64be(void *p, uint64_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	v = __builtin_bswap64(v);
#endif
	memcpy(p, &v, sizeof(v));
}

/* A 32-bit word as it lies in memory, no byte order applied (network order stays). */
static inline uint32_t gw_load_word(const void *p)
{
	uint32_t w;

	memcpy(&w, p, sizeof(w));
	return w;
}

static inline void gw_store_word(void *p, uint32_t w)
{
	memcpy(p, &w, sizeof(w));
}

/* An in46_addr length that holds IPv6: a /64 (8) or a full address (16). */
static inline bool gw_is_v6_len(uint8_t len)
{
	return len == 8 || len == 16;
}

/* One length is IPv4 and the other IPv6; a blank length (0) mixes with neither. */
static inline bool gw_mixed_families(uint8_t alen, uint8_t blen)
{
	return (alen == 4 && gw_is_v6_len(blen)) || (blen == 4 && gw_is_v6_len(alen));
}

#endif /* GW_INTERNAL_GW_BYTES_H */
