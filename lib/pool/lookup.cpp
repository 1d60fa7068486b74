// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include <gwcore/lookup.h>

#include "gw_lookup2.h"

// Hashes length bytes at k into a 64-bit value, with level as the starting value of c, so one
// call's result can seed the next. Each whole 12-byte block is added as three little-endian words
// and mixed; the 0 to 11 bytes left get a final mix, even when there are none.
extern "C" uint64_t lookup(const uint8_t *k, uint64_t length, uint64_t level)
{
	uint64_t a = GW_LOOKUP2_GOLDEN;
	uint64_t b = GW_LOOKUP2_GOLDEN;
	uint64_t c = level;
	uint64_t len = length;

	while (len >= 12) {
		a += gw_load32le(k);
		b += gw_load32le(k + 4);
		c += gw_load32le(k + 8);
		gw_lookup2_mix(&a, &b, &c);
		k += 12;
		len -= 12;
	}

	/* The lowest byte of c is left to the length. */
	c += length;
	// Enters at the last leftover byte and falls through to k[0]: for length 14, len is 2 here, so
	// k[1] and k[0] go into a.
	switch (len) {
	case 11:
		c += (uint64_t)k[10] << 24;
		[[fallthrough]];
	case 10:
		c += (uint64_t)k[9] << 16;
		[[fallthrough]];
	case 9:
		c += (uint64_t)k[8] << 8;
		[[fallthrough]];
	case 8:
		b += (uint64_t)k[7] << 24;
		[[fallthrough]];
	case 7:
		b += (uint64_t)k[6] << 16;
		[[fallthrough]];
	case 6:
		b += (uint64_t)k[5] << 8;
		[[fallthrough]];
	case 5:
		b += k[4];
		[[fallthrough]];
	case 4:
		a += (uint64_t)k[3] << 24;
		[[fallthrough]];
	case 3:
		a += (uint64_t)k[2] << 16;
		[[fallthrough]];
	case 2:
		a += (uint64_t)k[1] << 8;
		[[fallthrough]];
	case 1:
		a += k[0];
		break;
	default:
		break;
	}
	gw_lookup2_mix(&a, &b, &c);
	return c;
}
