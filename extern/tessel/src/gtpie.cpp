// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include <tessel/gtpie.h>

#include <cstring>

/*
 * Where an element of elem_size bytes would start, or -1 when it does not fit
 * in size bytes after *length. The sum is taken in 64 bits so that a running
 * length near INT32_MAX cannot wrap round and pass the test.
 */
static int64_t fit(const int32_t *length, int32_t size, int64_t elem_size)
{
	int64_t at = *length;

	if (at < 0 || size < 0 || elem_size < 0)
		return -1;
	if (at + elem_size > (int64_t)size)
		return -1;
	return at;
}

/* Write the n low bytes of v most significant first, so the host's byte order never shows. */
static void put_be(uint8_t *q, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		q[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
}

/* Common path of the fixed-size TV encoders: type byte and an n-byte value. */
static int32_t tv_fixed(void *p, int32_t *length, int32_t size, uint8_t t, uint64_t v, int n)
{
	int64_t at = fit(length, size, 1 + (int64_t)n);

	if (at < 0)
		return 1;
	uint8_t *q = (uint8_t *)p + at;
	q[0] = t;
	put_be(q + 1, v, n);
	*length = (int32_t)(at + 1 + n);
	return 0;
}

extern "C" int32_t gtpie_tlv(void *p, int32_t *length, int32_t size, uint8_t t, int32_t l,
                             const void *v)
{
	if (l < 0 || l > GTPIE_TLV_MAX_VALUE)
		return 1;
	int64_t at = fit(length, size, 3 + (int64_t)l);
	if (at < 0)
		return 1;
	uint8_t *q = (uint8_t *)p + at;
	q[0] = t;
	put_be(q + 1, (uint64_t)l, 2);
	/* memcpy's pointers must be valid even for a zero count */
	if (l > 0)
		memcpy(q + 3, v, (size_t)l);
	*length = (int32_t)(at + 3 + l);
	return 0;
}

extern "C" int32_t gtpie_tv0(void *p, int32_t *length, int32_t size, uint8_t t, int32_t l,
                             const void *v)
{
	if (l < 0)
		return 1;
	int64_t at = fit(length, size, 1 + (int64_t)l);
	if (at < 0)
		return 1;
	uint8_t *q = (uint8_t *)p + at;
	q[0] = t;
	if (l > 0)
		memcpy(q + 1, v, (size_t)l);
	*length = (int32_t)(at + 1 + l);
	return 0;
}

extern "C" int32_t gtpie_tv1(void *p, int32_t *length, int32_t size, uint8_t t, uint8_t v)
{
	return tv_fixed(p, length, size, t, v, 1);
}

extern "C" int32_t gtpie_tv2(void *p, int32_t *length, int32_t size, uint8_t t, uint16_t v)
{
	return tv_fixed(p, length, size, t, v, 2);
}

extern "C" int32_t gtpie_tv4(void *p, int32_t *length, int32_t size, uint8_t t, uint32_t v)
{
	return tv_fixed(p, length, size, t, v, 4);
}

extern "C" int32_t gtpie_tv8(void *p, int32_t *length, int32_t size, uint8_t t, uint64_t v)
{
	return tv_fixed(p, length, size, t, v, 8);
}

extern "C" int32_t gtpie_getie(struct gtpie_elem *const ie[GTPIE_SIZE], int type, int instance)
{
	if (instance < 0)
		return -1;
	for (int32_t i = 0; i < GTPIE_SIZE; i++) {
		if (!ie[i] || ie[i]->t != type)
			continue;
		if (instance-- == 0)
			return i;
	}
	return -1;
}
