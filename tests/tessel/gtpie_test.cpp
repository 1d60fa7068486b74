// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * Information-element encoders and lookup.
 *
 * Encoder cases run every element against every placement in the buffer and
 * compare the whole storage, buffer and a guard region behind it, with what
 * should be there: an element that fits is written at the running length
 * and nothing else changes; one that does not fit changes nothing at all.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/gtpie.h>

extern "C" int gtpie_c_caller_build(uint8_t *buf, int32_t size, int32_t *len);
extern "C" int32_t gtpie_c_caller_getie(void);

namespace
{

using Bytes = std::vector<uint8_t>;
using Encode = std::function<int32_t(void *p, int32_t *len, int32_t size)>;

const uint8_t in[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

/* Before and behind the buffer: must never change. */
constexpr size_t guard_len = 64;
constexpr uint8_t guard_byte = 0xEE;
/* Storage is capped for placements that state an absurd buffer size: nothing may be written there.
 */
constexpr int64_t storage_cap = 1 << 17;

Bytes max_value()
{
	Bytes v(GTPIE_TLV_MAX_VALUE);
	for (size_t i = 0; i < v.size(); i++)
		v[i] = (uint8_t)(i * 13 + 1);
	return v;
}

const Bytes &big_value()
{
	static const Bytes v = max_value();
	return v;
}

struct Element {
	const char *name;
	Encode encode;
	Bytes wire; /* the element's bytes as they must appear */
};

/* Test names and failure reports show the row's name, not its bytes. */
void PrintTo(const Element &e, std::ostream *os)
{
	*os << e.name;
}

Bytes tlv_max_wire()
{
	Bytes w = {23, 0xFF, 0xFF};
	w.insert(w.end(), big_value().begin(), big_value().end());
	return w;
}

std::vector<Element> elements()
{
	return {
	        {"tlv_six_bytes",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tlv(p, len, size, 23, sizeof(in), in);
	         },
	         {23, 0x00, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
	        {"tlv_empty_value",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tlv(p, len, size, 7, 0, nullptr);
	         },
	         {7, 0x00, 0x00}},
	        {"tlv_longest_value",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tlv(p, len, size, 23, GTPIE_TLV_MAX_VALUE,
		                          big_value().data());
	         },
	         tlv_max_wire()},
	        {"tv0_six_bytes",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tv0(p, len, size, 42, sizeof(in), in);
	         },
	         {42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
	        {"tv0_empty_value",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tv0(p, len, size, 42, 0, nullptr);
	         },
	         {42}},
	        {"tv1",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tv1(p, len, size, 42, 0xAD);
	         },
	         {42, 0xAD}},
	        {"tv2",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tv2(p, len, size, 42, 0xABCD);
	         },
	         {42, 0xAB, 0xCD}},
	        {"tv4",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tv4(p, len, size, 42, 0xABCD0123);
	         },
	         {42, 0xAB, 0xCD, 0x01, 0x23}},
	        {"tv8",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tv8(p, len, size, 42, 0x0001020304050607);
	         },
	         {42, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
	        {"tv8_top_bit_set",
	         [](void *p, int32_t *len, int32_t size) {
		         return gtpie_tv8(p, len, size, 42, 0xF1E2D3C4B5A69788);
	         },
	         {42, 0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6, 0x97, 0x88}},
	};
}

/* Where an element of n bytes is put, and whether it must fit there. */
struct Placement {
	const char *name;
	int32_t start;                        /* running length on entry */
	std::function<int64_t(int64_t)> size; /* buffer size for an element of n bytes */
	bool fits;
};

void PrintTo(const Placement &pl, std::ostream *os)
{
	*os << pl.name;
}

std::vector<Placement> placements()
{
	return {
	        {"exact_fit_at_start", 0, [](int64_t n) { return n; }, true},
	        {"exact_fit_after_others", 5, [](int64_t n) { return 5 + n; }, true},
	        {"room_to_spare", 3, [](int64_t n) { return 3 + n + 10; }, true},
	        {"one_byte_short_at_start", 0, [](int64_t n) { return n - 1; }, false},
	        {"one_byte_short_after_others", 5, [](int64_t n) { return 5 + n - 1; }, false},
	        {"running_length_past_size", 9, [](int64_t) { return 4; }, false},
	        {"negative_running_length", -1, [](int64_t n) { return n + 8; }, false},
	        {"most_negative_running_length", INT32_MIN, [](int64_t n) { return n + 8; }, false},
	        {"negative_size", 0, [](int64_t) { return -1; }, false},
	        /* start + n wraps round in 32 bits */
	        {"running_length_at_int_max", INT32_MAX, [](int64_t) { return INT32_MAX; }, false},
	};
}

/* Guard, buffer of size bytes (a pattern, so a write of any value shows), guard. */
Bytes fresh_storage(int32_t size)
{
	int64_t buf_len = std::clamp<int64_t>(size, 0, storage_cap);
	Bytes s((size_t)buf_len + 2 * guard_len, guard_byte);
	for (int64_t i = 0; i < buf_len; i++)
		s[guard_len + (size_t)i] = (uint8_t)(0xC0 ^ i);
	return s;
}

uint8_t *buffer(Bytes &storage)
{
	return storage.data() + guard_len;
}

class GtpieEncode : public testing::TestWithParam<std::tuple<Element, Placement>>
{
};

TEST_P(GtpieEncode, WritesOnlyWhatFits)
{
	const Element &e = std::get<0>(GetParam());
	const Placement &pl = std::get<1>(GetParam());
	int64_t n = (int64_t)e.wire.size();
	int32_t size = (int32_t)pl.size(n);
	Bytes storage = fresh_storage(size);
	Bytes expected = storage;
	int32_t len = pl.start;

	int32_t rc = e.encode(buffer(storage), &len, size);

	if (pl.fits) {
		ASSERT_LE((size_t)pl.start + e.wire.size(), storage.size() - 2 * guard_len);
		std::copy(e.wire.begin(), e.wire.end(), expected.begin() + guard_len + pl.start);
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(len, pl.start + n);
	} else {
		EXPECT_EQ(rc, 1);
		EXPECT_EQ(len, pl.start);
	}
	/* compared as a whole, so a stray write anywhere shows */
	EXPECT_TRUE(storage == expected)
	        << "first difference at offset "
	        << std::mismatch(storage.begin(), storage.end(), expected.begin()).first -
	                   storage.begin();
}

INSTANTIATE_TEST_SUITE_P(Table, GtpieEncode,
                         testing::Combine(testing::ValuesIn(elements()),
                                          testing::ValuesIn(placements())),
                         [](const testing::TestParamInfo<GtpieEncode::ParamType> &p) {
	                         return std::string(std::get<0>(p.param).name) + "_" +
	                                std::get<1>(p.param).name;
                         });

/* Value lengths that no element can carry: refused however large the buffer says it is. */
struct BadLength {
	const char *name;
	bool tlv; /* gtpie_tlv, else gtpie_tv0 */
	int32_t size;
	int32_t l;
};

void PrintTo(const BadLength &c, std::ostream *os)
{
	*os << c.name;
}

class GtpieValueLength : public testing::TestWithParam<BadLength>
{
};

TEST_P(GtpieValueLength, RefusedWithoutWriting)
{
	const BadLength &c = GetParam();
	Bytes storage = fresh_storage(c.size);
	Bytes expected = storage;
	int32_t len = 0;
	int32_t rc = c.tlv ? gtpie_tlv(buffer(storage), &len, c.size, 23, c.l, big_value().data())
	                   : gtpie_tv0(buffer(storage), &len, c.size, 42, c.l, big_value().data());

	EXPECT_EQ(rc, 1);
	EXPECT_EQ(len, 0);
	EXPECT_TRUE(storage == expected);
}

INSTANTIATE_TEST_SUITE_P(Table, GtpieValueLength,
                         testing::Values(
                                 /* the 16-bit length field cannot state it */
                                 BadLength{"tlv_one_above_longest", true, 70000, 65536},
                                 BadLength{"tlv_negative", true, 256, -1},
                                 BadLength{"tlv_int_max", true, INT32_MAX, INT32_MAX},
                                 BadLength{"tv0_negative", false, 256, -1},
                                 /* 1 + l wraps round in 32 bits */
                                 BadLength{"tv0_int_max", false, INT32_MAX, INT32_MAX}),
                         [](const testing::TestParamInfo<BadLength> &p) {
	                         return std::string(p.param.name);
                         });

/* Consecutive calls build a message; the first element that does not fit leaves it as it was. */
TEST(GtpieAppend, ElementsFollowOneAnother)
{
	const int32_t size = 9 + 2 + 3 + 5 + 9;
	Bytes storage = fresh_storage(size);
	int32_t len = 0;

	ASSERT_EQ(gtpie_tlv(buffer(storage), &len, size, 23, sizeof(in), in), 0);
	ASSERT_EQ(gtpie_tv1(buffer(storage), &len, size, 1, 0x80), 0);
	ASSERT_EQ(gtpie_tv2(buffer(storage), &len, size, 2, 0x1234), 0);
	ASSERT_EQ(gtpie_tv4(buffer(storage), &len, size, 4, 0xDEADBEEF), 0);
	ASSERT_EQ(gtpie_tv8(buffer(storage), &len, size, 8, 0x8877665544332211), 0);
	EXPECT_EQ(len, size);
	/* full now: even the smallest element is refused */
	EXPECT_EQ(gtpie_tv0(buffer(storage), &len, size, 9, 0, nullptr), 1);
	EXPECT_EQ(len, size);

	Bytes expected = {23, 0x00, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, // tlv
	                  1,  0x80,                                           // tv1
	                  2,  0x12, 0x34,                                     // tv2
	                  4,  0xDE, 0xAD, 0xBE, 0xEF,                         // tv4
	                  8,  0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
	expected.insert(expected.begin(), guard_len, guard_byte);
	expected.insert(expected.end(), guard_len, guard_byte);
	EXPECT_TRUE(storage == expected);
}

/* The header serves C callers: a C translation unit calls through it. */
TEST(GtpieFromC, CallersLinkAndAgree)
{
	uint8_t buf[8] = {0};
	int32_t len = 0;

	EXPECT_EQ(gtpie_c_caller_build(buf, sizeof(buf), &len), 0);
	EXPECT_EQ(len, 5);
	const uint8_t expected[8] = {GTPIE_CAUSE, 0x80, GTPIE_ENODEB_ID, 0x01, 0x02, 0, 0, 0};
	EXPECT_TRUE(std::equal(buf, buf + 8, expected));
	EXPECT_EQ(gtpie_c_caller_getie(), 7);
}

/* Slots filled as (index, type); every other slot is empty. */
struct Lookup {
	const char *name;
	std::vector<std::pair<int, uint8_t>> slots;
	int type;
	int instance;
	int32_t expected;
};

void PrintTo(const Lookup &c, std::ostream *os)
{
	*os << c.name;
}

class GtpieGetie : public testing::TestWithParam<Lookup>
{
};

TEST_P(GtpieGetie, FindsSlotOfOccurrence)
{
	const Lookup &c = GetParam();
	/* one record per filled slot, each of full size, so the array is as a decoder leaves it */
	auto records = std::make_unique<gtpie_elem[]>(c.slots.size());
	struct gtpie_elem *ie[GTPIE_SIZE] = {};

	for (size_t i = 0; i < c.slots.size(); i++) {
		records[i].t = c.slots[i].second;
		ie[c.slots[i].first] = &records[i];
	}
	EXPECT_EQ(gtpie_getie(ie, c.type, c.instance), c.expected);
}

/* Empty slots are null: any read through one would crash the test. */
const std::vector<std::pair<int, uint8_t>> cause_0_2_255 = {
        {0, GTPIE_CAUSE}, {2, GTPIE_CAUSE}, {255, GTPIE_CAUSE}};
const std::vector<std::pair<int, uint8_t>> mixed = {
        {1, GTPIE_ENODEB_ID}, {3, GTPIE_CAUSE}, {4, 0}, {7, GTPIE_ENODEB_ID}, {9, GTPIE_CAUSE}};

INSTANTIATE_TEST_SUITE_P(
        Table, GtpieGetie,
        testing::Values(Lookup{"all_empty_type_0", {}, 0, 0, -1},
                        Lookup{"all_empty_type_0_second", {}, 0, 1, -1},
                        Lookup{"all_empty_enodeb_id", {}, GTPIE_ENODEB_ID, 0, -1},
                        Lookup{"one_match_first", {{0, GTPIE_CAUSE}}, GTPIE_CAUSE, 0, 0},
                        Lookup{"one_match_second_absent", {{0, GTPIE_CAUSE}}, GTPIE_CAUSE, 1, -1},
                        Lookup{"gap_reported_by_slot", cause_0_2_255, GTPIE_CAUSE, 1, 2},
                        Lookup{"last_slot_searched", cause_0_2_255, GTPIE_CAUSE, 2, GTPIE_SIZE - 1},
                        Lookup{"beyond_matches", cause_0_2_255, GTPIE_CAUSE, 3, -1},
                        Lookup{"far_beyond_matches", cause_0_2_255, GTPIE_CAUSE, INT_MAX, -1},
                        Lookup{"only_last_slot", {{255, GTPIE_ENODEB_ID}}, GTPIE_ENODEB_ID, 0, 255},
                        Lookup{"negative_instance", cause_0_2_255, GTPIE_CAUSE, -1, -1},
                        Lookup{"most_negative_instance", cause_0_2_255, GTPIE_CAUSE, INT_MIN, -1},
                        /* other types between the matches are not counted */
                        Lookup{"mixed_cause_second", mixed, GTPIE_CAUSE, 1, 9},
                        Lookup{"mixed_enodeb_second", mixed, GTPIE_ENODEB_ID, 1, 7},
                        /* a null slot is no element of type 0 */
                        Lookup{"type_0_skips_empty_slots", mixed, 0, 0, 4},
                        Lookup{"type_0_once", mixed, 0, 1, -1},
                        /* a type that no byte holds must not match after narrowing */
                        Lookup{"type_above_byte", {{1, GTPIE_CAUSE}}, 256 + GTPIE_CAUSE, 0, -1},
                        Lookup{"type_negative", {{1, 255}}, -1, 0, -1}),
        [](const testing::TestParamInfo<Lookup> &p) { return std::string(p.param.name); });

} // namespace
