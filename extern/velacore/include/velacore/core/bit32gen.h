/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * 32-bit loads in a fixed byte order, for unaligned wire data.
 *
 * The _ext forms build the result from the first n bytes only; a short
 * big-endian load fills the result from its most significant end, a short
 * little-endian load from its least significant end, and n == 0 gives 0.
 * n above 4 is a programming error and ends the process.
 */
#ifndef VELACORE_CORE_BIT32GEN_H
#define VELACORE_CORE_BIT32GEN_H

#include <stdint.h>

#include <velacore/utils.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t vela_load32le_ext(const void *p, uint8_t n)
{
	const uint8_t *q = (const uint8_t *)p;
	uint32_t r = 0;
	uint8_t i;

	VELA_ASSERT_NAMED(n <= sizeof(r), "core/bit32gen");
	for (i = 0; i < n; i++)
		r |= (uint32_t)q[i] << (8 * i);
	return r;
}

static inline uint32_t vela_load32be_ext(const void *p, uint8_t n)
{
	const uint8_t *q = (const uint8_t *)p;
	uint32_t r = 0;
	uint8_t i;

	VELA_ASSERT_NAMED(n <= sizeof(r), "core/bit32gen");
	for (i = 0; i < n; i++)
		r |= (uint32_t)q[i] << (8 * (3 - i));
	return r;
}

static inline uint32_t vela_load32le(const void *p)
{
	return vela_load32le_ext(p, 4);
}

static inline uint32_t vela_load32be(const void *p)
{
	return vela_load32be_ext(p, 4);
}

#ifdef __cplusplus
}
#endif

#endif /* VELACORE_CORE_BIT32GEN_H */
