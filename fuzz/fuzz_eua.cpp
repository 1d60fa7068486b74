// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * in46a_from_eua on End User Address values as a peer sends them, and
 * in46a_to_eua on addresses of its own (when byte 0 is odd; see
 * check_encoder).
 *
 * Input, the decoder (byte 0 even): byte 1 chooses l: 0 to 72 as it stands (72 is the record's
 * size, so l may lie beyond the bytes given and beyond v), any other value takes l from the next
 * four bytes (big-endian), so every 32-bit length is reachable. The bytes after that fill v; what
 * the input does not cover is zero. The bytes of v at and beyond l carry no meaning and are
 * poisoned: reading them is a fault. The record and the two destinations are heap blocks of their
 * exact size, so an access beyond either is reported too.
 *
 * Checked: the result follows from the organisation, the PDP type and l
 * alone; -1 leaves both destinations as they were and 1 leaves the second;
 * the value itself is not changed; and what was decoded encodes back with
 * in46a_to_eua to the same PDP type and the same address bytes (zero where
 * the value carried none).
 */
#include "fuzz_support.h"

#include <gwcore/in46_addr.h>

static int expected_result(const struct eua_value *eua)
{
	if (eua->l < 2)
		return 1;
	if (eua->v[0] != PDP_EUA_ORG_IETF)
		return -1;
	switch (eua->v[1]) {
	case PDP_EUA_TYPE_v4:
	case PDP_EUA_TYPE_v6:
		return 1;
	case PDP_EUA_TYPE_v4v6:
		return (eua->l == 2 || eua->l == 6 || eua->l == 18 || eua->l == 22) ? 2 : -1;
	default:
		return -1;
	}
}

/* The address bytes that decoding must yield, zero where the value has none. */
static void expected_addresses(const struct eua_value *eua, uint8_t v4[4], uint8_t v6[16])
{
	memset(v4, 0, 4);
	memset(v6, 0, 16);
	if (eua->l < 2)
		return;
	switch (eua->v[1]) {
	case PDP_EUA_TYPE_v4:
		if (eua->l >= 6)
			memcpy(v4, &eua->v[2], 4);
		break;
	case PDP_EUA_TYPE_v6:
		if (eua->l >= 18)
			memcpy(v6, &eua->v[2], 16);
		break;
	case PDP_EUA_TYPE_v4v6:
		if (eua->l == 6 || eua->l == 22)
			memcpy(v4, &eua->v[2], 4);
		if (eua->l == 18)
			memcpy(v6, &eua->v[2], 16);
		if (eua->l == 22)
			memcpy(v6, &eua->v[6], 16);
		break;
	}
}

/* Encode what was decoded and compare it with what the original value carried. */
static void check_round_trip(const struct eua_value *orig, const struct in46_addr *dst, int count)
{
	static const uint8_t fill = 0x5a;
	struct eua_value *back = (struct eua_value *)malloc(sizeof(*back));
	uint8_t v4[4], v6[16];
	uint8_t type;

	memset(back, fill, sizeof(*back));
	expected_addresses(orig, v4, v6);
	FUZZ_CHECK(in46a_to_eua(dst, (unsigned int)count, back) == 0);
	FUZZ_CHECK(back->v[0] == PDP_EUA_ORG_IETF);
	if (count == 2) {
		FUZZ_CHECK(back->l == 22);
		FUZZ_CHECK(back->v[1] == PDP_EUA_TYPE_v4v6);
		FUZZ_CHECK(memcmp(&back->v[2], v4, 4) == 0);
		FUZZ_CHECK(memcmp(&back->v[6], v6, 16) == 0);
	} else {
		/* A value without a PDP type stands for an IPv4 request. */
		type = orig->l < 2 ? PDP_EUA_TYPE_v4 : orig->v[1];
		FUZZ_CHECK(back->v[1] == type);
		if (type == PDP_EUA_TYPE_v4) {
			FUZZ_CHECK(back->l == 6);
			FUZZ_CHECK(memcmp(&back->v[2], v4, 4) == 0);
		} else {
			FUZZ_CHECK(back->l == 18);
			FUZZ_CHECK(memcmp(&back->v[2], v6, 16) == 0);
		}
	}
	for (size_t i = back->l; i < sizeof(back->v); i++)
		FUZZ_CHECK(back->v[i] == fill);
	free(back);
}

/* An address for the encoder: length 4, 8 or 16, or with "any" any length. */
static void read_address(FuzzReader &in, struct in46_addr *a, bool any)
{
	static const uint8_t lens[] = {4, 8, 16};
	uint8_t sel = in.u8();

	a->len = any && (sel & 0x80) ? in.u8() : lens[sel % 3];
	in.bytes(&a->v6, sizeof(a->v6));
}

/*
 * in46a_to_eua on its own inputs: one address of length 4, 8 (a /64) or
 * 16, or a pair of any two lengths, passed with the count the input gives
 * (any count but 1 asks for a pair). One IPv4 address with one IPv6 address
 * or /64, in either order, gives F1 8D, the IPv4 bytes and the 16 bytes of
 * the IPv6 field; every other pair gives -1 with the value untouched. The
 * addresses are heap blocks of exactly the count given, so a read beyond
 * them is reported, and no byte of the value beyond the new l changes.
 */
static void check_encoder(FuzzReader &in)
{
	uint8_t count_sel = in.u8();
	unsigned int count = count_sel % 4 == 0   ? 2
	                     : count_sel % 4 == 1 ? 1
	                     : count_sel % 4 == 2 ? 0
	                                          : in.u32();
	size_t n = count == 1 ? 1 : 2;
	struct in46_addr *src = (struct in46_addr *)malloc(n * sizeof(*src));
	struct eua_value *eua = (struct eua_value *)malloc(sizeof(*eua));
	struct eua_value before;

	memset(src, 0, n * sizeof(*src));
	for (size_t i = 0; i < n; i++)
		read_address(in, &src[i], n == 2);
	memset(eua, 0x5a, sizeof(*eua));
	before = *eua;

	int rc = in46a_to_eua(src, count, eua);

	const struct in46_addr *v4 = nullptr, *v6 = nullptr;
	if (n == 2) {
		for (size_t i = 0; i < 2; i++) {
			if (src[i].len == 4)
				v4 = &src[i];
			else if (src[i].len == 8 || src[i].len == 16)
				v6 = &src[i];
		}
	} else if (src[0].len == 4) {
		v4 = &src[0];
	} else {
		v6 = &src[0];
	}
	if (n == 2 && !(v4 && v6)) {
		FUZZ_CHECK(rc == -1);
		FUZZ_CHECK(memcmp(eua, &before, sizeof(before)) == 0);
	} else {
		uint8_t want[22] = {PDP_EUA_ORG_IETF};
		uint32_t l;

		if (n == 2) {
			want[1] = PDP_EUA_TYPE_v4v6;
			memcpy(&want[2], &v4->v4, 4);
			memcpy(&want[6], &v6->v6, 16);
			l = 22;
		} else if (v4) {
			want[1] = PDP_EUA_TYPE_v4;
			memcpy(&want[2], &v4->v4, 4);
			l = 6;
		} else {
			want[1] = PDP_EUA_TYPE_v6;
			memcpy(&want[2], &v6->v6, 16);
			l = 18;
		}
		FUZZ_CHECK(rc == 0);
		FUZZ_CHECK(eua->l == l);
		FUZZ_CHECK(memcmp(eua->v, want, l) == 0);
		FUZZ_CHECK(memcmp(eua->v + l, before.v + l, sizeof(eua->v) - l) == 0);
	}
	free(eua);
	free(src);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzReader in(data, size);

	/* an odd first byte: the encoder on inputs of its own */
	if (in.u8() & 1) {
		check_encoder(in);
		return 0;
	}
	uint8_t sel = in.u8();
	struct eua_value *eua = (struct eua_value *)malloc(sizeof(*eua));
	struct in46_addr *dst = (struct in46_addr *)malloc(2 * sizeof(*dst));
	struct in46_addr before[2];
	struct eua_value orig;
	size_t meaningful;
	int rc;

	eua->l = sel <= sizeof(struct eua_value) ? sel : in.u32();
	in.bytes(eua->v, sizeof(eua->v));
	orig = *eua;
	meaningful = eua->l < sizeof(eua->v) ? eua->l : sizeof(eua->v);
	memset(dst, 0xa5, 2 * sizeof(*dst));
	memcpy(before, dst, sizeof(before));

	fuzz_poison(eua->v + meaningful, sizeof(eua->v) - meaningful);
	rc = in46a_from_eua(eua, dst);
	fuzz_unpoison(eua->v + meaningful, sizeof(eua->v) - meaningful);

	FUZZ_CHECK(memcmp(eua, &orig, sizeof(orig)) == 0);
	FUZZ_CHECK(rc == expected_result(&orig));
	switch (rc) {
	case -1:
		FUZZ_CHECK(memcmp(dst, before, sizeof(before)) == 0);
		break;
	case 1:
		FUZZ_CHECK(memcmp(&dst[1], &before[1], sizeof(before[1])) == 0);
		FUZZ_CHECK(dst[0].len == 4 || dst[0].len == 16);
		check_round_trip(&orig, dst, 1);
		break;
	case 2:
		FUZZ_CHECK(dst[0].len == 4);
		FUZZ_CHECK(dst[1].len == 16);
		check_round_trip(&orig, dst, 2);
		break;
	}
	free(dst);
	free(eua);
	return 0;
}
