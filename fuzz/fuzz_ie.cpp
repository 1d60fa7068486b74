// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * The information-element encoders on arbitrary arguments, and the lookup
 * of decoded elements on arbitrary slot contents.
 *
 * Input, for an encoder: byte 0 picks the encoder (tlv, tv0, tv1, tv2, tv4,
 * tv8); then the buffer size, the running length and, for tlv and tv0, the
 * value length, each in one of several forms (small, 16-bit, any 32-bit
 * value, or near the buffer's end for the running length), the type, and the
 * value. The buffer is a heap block of exactly the given size, so a write
 * past it is reported; a size too large to allocate is only taken when the
 * element cannot fit or fits within the bytes that can be allocated. The
 * value is a block of exactly its length, empty (so unreadable) when the
 * length is negative or too large.
 *
 * Checked: the result is 0 exactly when the element fits after the running
 * length (taken in 64 bits, negatives fitting nothing) and its value length
 * is acceptable; then the running length grew by the element's size and the
 * element's bytes are type, length and value as the wire layout says, most
 * significant byte first; otherwise the result is 1 and the running length
 * is unchanged. No byte of the buffer outside the element changes.
 *
 * Input, for the lookup (byte 0 picks it too): slot and type pairs to fill,
 * then the type and the instance looked for (16 bits each, so instances of
 * 128 and more are asked for too). Each filled slot points to a block of one
 * byte, since only an element's type byte may be read.
 *
 * Input, for a message (byte 0 picks it too): a buffer size, then encoder
 * calls with their types and values; see check_sequence.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <vector>

#include <tessel/gtpie.h>

enum { OP_TLV, OP_TV0, OP_TV1, OP_TV2, OP_TV4, OP_TV8, OP_GETIE, OP_SEQUENCE, OP_COUNT };

/* The largest buffer the target allocates: a TLV element of the largest value, and some. */
static const int64_t max_alloc = 3 + GTPIE_TLV_MAX_VALUE + 256;
static const uint8_t fill = 0xa5;

/*
 * Whether n bytes still hold the fill. Kept out of the coverage feedback: a
 * byte-by-byte walk of up to 64 KiB would otherwise be traced compare by
 * compare, which slows the fuzzer down and tells it nothing.
 */
__attribute__((no_sanitize("coverage"))) static bool untouched(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != fill)
			return false;
	return true;
}

static int32_t read_size(FuzzReader &in)
{
	switch (in.u8() % 3) {
	case 0:
		return in.u8();
	case 1:
		return (int32_t)in.u16() + in.u8();
	default:
		return (int32_t)in.u32();
	}
}

static int32_t read_length(FuzzReader &in, int32_t size)
{
	switch (in.u8() % 4) {
	case 0:
		return 0;
	case 1:
		return in.u8();
	case 2:
		/* near the end of the buffer, where fitting is decided */
		return (int32_t)((int64_t)size - in.u8());
	default:
		return (int32_t)in.u32();
	}
}

static int32_t read_value_length(FuzzReader &in)
{
	switch (in.u8() % 3) {
	case 0:
		return in.u8();
	case 1:
		return in.u16();
	default:
		return (int32_t)in.u32();
	}
}

static void check_encoder(int op, FuzzReader &in)
{
	int32_t size = read_size(in);
	int32_t length = read_length(in, size);
	int32_t l = (op == OP_TLV || op == OP_TV0) ? read_value_length(in) : 0;
	uint8_t t = in.u8();
	uint64_t fixed = in.u64();
	static const int fixed_bytes[] = {0, 0, 1, 2, 4, 8};
	int64_t elem;
	bool acceptable;

	switch (op) {
	case OP_TLV:
		elem = 3 + (int64_t)l;
		acceptable = l >= 0 && l <= GTPIE_TLV_MAX_VALUE;
		break;
	case OP_TV0:
		elem = 1 + (int64_t)l;
		acceptable = l >= 0;
		break;
	default:
		elem = 1 + fixed_bytes[op];
		fixed &= fixed_bytes[op] == 8 ? ~0ull : (1ull << (8 * fixed_bytes[op])) - 1;
		acceptable = true;
		break;
	}
	bool fits = acceptable && size >= 0 && length >= 0 && (int64_t)length + elem <= size;

	/* Room for the whole buffer, or, for a buffer too large for that, for the element. */
	int64_t alloc = size < 0 ? 0 : size;
	if (alloc > max_alloc)
		alloc = fits ? (int64_t)length + elem : 0;
	if (alloc > max_alloc || (acceptable && l > max_alloc && fits))
		return;

	uint8_t *buf = (uint8_t *)malloc((size_t)alloc);
	memset(buf, fill, (size_t)alloc);

	/* The value: exactly l readable bytes, or none where no value can be read. */
	size_t vlen = (l > 0 && l <= max_alloc) ? (size_t)l : 0;
	uint8_t *value = (uint8_t *)malloc(vlen);
	in.bytes(value, vlen);
	const void *vp = (vlen == 0 && (t & 1)) ? nullptr : value;

	int32_t newlen = length;
	int32_t rc;
	switch (op) {
	case OP_TLV:
		rc = gtpie_tlv(buf, &newlen, size, t, l, vp);
		break;
	case OP_TV0:
		rc = gtpie_tv0(buf, &newlen, size, t, l, vp);
		break;
	case OP_TV1:
		rc = gtpie_tv1(buf, &newlen, size, t, (uint8_t)fixed);
		break;
	case OP_TV2:
		rc = gtpie_tv2(buf, &newlen, size, t, (uint16_t)fixed);
		break;
	case OP_TV4:
		rc = gtpie_tv4(buf, &newlen, size, t, (uint32_t)fixed);
		break;
	default:
		rc = gtpie_tv8(buf, &newlen, size, t, fixed);
		break;
	}

	int64_t from = 0, to = 0; /* the element's bytes in buf */
	if (fits) {
		FUZZ_CHECK(rc == 0);
		FUZZ_CHECK((int64_t)newlen == (int64_t)length + elem);
		from = length;
		to = length + elem;
		const uint8_t *e = buf + from;
		FUZZ_CHECK(e[0] == t);
		switch (op) {
		case OP_TLV:
			FUZZ_CHECK(((e[1] << 8) | e[2]) == l);
			FUZZ_CHECK(l == 0 || memcmp(e + 3, value, (size_t)l) == 0);
			break;
		case OP_TV0:
			FUZZ_CHECK(l == 0 || memcmp(e + 1, value, (size_t)l) == 0);
			break;
		default: {
			uint64_t got = 0;
			for (int i = 1; i < elem; i++)
				got = got << 8 | e[i];
			FUZZ_CHECK(got == fixed);
			break;
		}
		}
	} else {
		FUZZ_CHECK(rc == 1);
		FUZZ_CHECK(newlen == length);
	}
	FUZZ_CHECK(untouched(buf, from));
	FUZZ_CHECK(untouched(buf + to, (size_t)(alloc - to)));

	free(value);
	free(buf);
}

static void check_getie(FuzzReader &in)
{
	struct gtpie_elem *ie[GTPIE_SIZE] = {};
	unsigned int n = in.u8();

	for (unsigned int i = 0; i < n; i++) {
		uint8_t slot = in.u8();
		uint8_t type = in.u8();

		if (!ie[slot])
			ie[slot] = (struct gtpie_elem *)malloc(1);
		/* only the type byte exists: reading any other is reported */
		ie[slot]->t = type;
	}
	int type = (int16_t)in.u16();
	/* instances up to 255 and beyond, and negative ones */
	int instance = (int16_t)in.u16();

	int expected = -1;
	if (type >= 0 && type <= 255 && instance >= 0) {
		int seen = 0;
		for (int i = 0; i < GTPIE_SIZE && expected < 0; i++)
			if (ie[i] && ie[i]->t == type && seen++ == instance)
				expected = i;
	}
	FUZZ_CHECK(gtpie_getie(ie, type, instance) == expected);
	for (auto *e : ie)
		free(e);
}

/*
 * Up to 32 encoder calls into one message, the running length carried from
 * call to call, against a byte model of the message: each element that fits
 * goes right after the previous one, each that does not changes nothing.
 * After every call the whole buffer must be the model's.
 */
static void check_sequence(FuzzReader &in)
{
	static const int fixed_bytes[] = {0, 0, 1, 2, 4, 8};
	int32_t size = (in.u8() & 1) ? in.u16() % 1024 : in.u8();
	uint8_t *buf = (uint8_t *)malloc(size ? (size_t)size : 1);
	std::vector<uint8_t> model((size_t)size, fill);
	int32_t len = 0, model_len = 0;

	memset(buf, fill, (size_t)size);
	for (int n = 0; n < 32 && !in.empty(); n++) {
		int op = in.u8() % OP_GETIE;
		uint8_t t = in.u8();
		std::vector<uint8_t> elem = {t};
		int32_t rc;

		if (op == OP_TLV || op == OP_TV0) {
			int32_t l = in.u8();
			std::vector<uint8_t> value((size_t)l);
			in.bytes(value.data(), value.size());
			if (op == OP_TLV) {
				elem.push_back(0);
				elem.push_back((uint8_t)l);
				rc = gtpie_tlv(buf, &len, size, t, l, value.data());
			} else {
				rc = gtpie_tv0(buf, &len, size, t, l, value.data());
			}
			elem.insert(elem.end(), value.begin(), value.end());
		} else {
			uint64_t v = in.u64();
			int k = fixed_bytes[op];
			for (int i = k - 1; i >= 0; i--)
				elem.push_back((uint8_t)(v >> (8 * i)));
			switch (op) {
			case OP_TV1:
				rc = gtpie_tv1(buf, &len, size, t, (uint8_t)v);
				break;
			case OP_TV2:
				rc = gtpie_tv2(buf, &len, size, t, (uint16_t)v);
				break;
			case OP_TV4:
				rc = gtpie_tv4(buf, &len, size, t, (uint32_t)v);
				break;
			default:
				rc = gtpie_tv8(buf, &len, size, t, v);
				break;
			}
		}
		bool fits = model_len + (int64_t)elem.size() <= size;
		if (fits) {
			std::copy(elem.begin(), elem.end(), model.begin() + model_len);
			model_len += (int32_t)elem.size();
		}
		FUZZ_CHECK(rc == (fits ? 0 : 1));
		FUZZ_CHECK(len == model_len);
		FUZZ_CHECK(size == 0 || memcmp(buf, model.data(), (size_t)size) == 0);
	}
	free(buf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzReader in(data, size);
	int op = in.u8() % OP_COUNT;

	if (op == OP_GETIE)
		check_getie(in);
	else if (op == OP_SEQUENCE)
		check_sequence(in);
	else
		check_encoder(op, in);
	return 0;
}
