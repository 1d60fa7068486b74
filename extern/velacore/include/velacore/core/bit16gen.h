/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * 16-bit loads in a fixed byte order, for unaligned wire data.
 *
 * The _ext form builds the result from the first n bytes only, filling it from
 * its most significant end; n == 0 gives 0. n above 2 is a programming error
 * and ends the process.
 */
#ifndef VELACORE_CORE_BIT16GEN_H
#define VELACORE_CORE_BIT16GEN_H

#include <stdint.h>

#include <velacore/utils.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint16_t vela_load16be_ext(const void *p, uint8_t n)
{
	const uint8_t *q = (const uint8_t *)p;
	uint16_t r = 0;
	uint8_t i;

	VELA_ASSERT_NAMED(n <= sizeof(r), "core/bit16gen");
	for (i = 0; i < n; i++)
		r |= (uint16_t)(q[i] << (8 * (1 - i)));
	return r;
}

static inline uint16_t vela_load16be(const void *p)
{
	return vela_load16be_ext(p, 2);
}

#ifdef __cplusplus
}
#endif

#endif /* VELACORE_CORE_BIT16GEN_H */
