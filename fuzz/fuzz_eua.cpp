/*
 * in46a_from_eua on End User Address values as a peer sends them.
 *
 * Input: byte 0 chooses l: 0 to 72 as it stands (72 is the record's size, so
 * l may lie beyond the bytes given and beyond v), any other value takes l
 * from the next four bytes (big-endian), so every 32-bit length is reachable.
 * The bytes after that fill v; what the input does not cover is zero. The
 * bytes of v at and beyond l carry no meaning and are poisoned: reading them
 * is a fault. The record and the two destinations are heap blocks of their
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzReader in(data, size);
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
