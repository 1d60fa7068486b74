// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * End User Address and GSN Address codecs.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "addr_helpers.h"
#include <gwcore/in46_addr.h>
#include "death_test.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The wire form of 102:304:506:708:90a:b0c:d0e:f10. It must stay above decode_cases, since objects
// at namespace scope in one source file are initialised in order of definition and that table
// copies these bytes.
const Bytes v6_bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                        0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

// The first operand is taken by value and extended, so the caller's vector stays as it was and
// calls can be nested.
Bytes cat(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

/* An eua_value whose every byte is a marker, so untouched bytes show. */
eua_value marked_eua()
{
	eua_value eua;

	memset(&eua, 0xee, sizeof(eua));
	return eua;
}

// l is set independently of the size of v, so a case can declare fewer or more bytes than it
// supplies. Bytes after v keep the 0xee marker. v must fit into eua.v, as the copy is not bounded
// here.
eua_value eua_of(const Bytes &v, uint32_t l)
{
	eua_value eua = marked_eua();

	memcpy(eua.v, v.data(), v.size());
	eua.l = l;
	return eua;
}

// Each case checks the declared length, the bytes up to it, and that the encoder wrote nothing
// after them.
TEST(EuaEncode, SingleAddressTable)
{
	const struct {
		const char *what;
		in46_addr addr;
		Bytes value;
	} cases[] = {
	        {"IPv4", addr_of("10.11.12.13"), {0xf1, 0x21, 0x0a, 0x0b, 0x0c, 0x0d}},
	        {"IPv6", addr_of("102:304:506:708:90a:b0c:d0e:f10"), cat({0xf1, 0x57}, v6_bytes)},
	        /* a /64 travels as the whole 16-byte field */
	        {"IPv6 /64", addr_of("102:304:506:708:90a:b0c:d0e:f10", 8),
	         cat({0xf1, 0x57}, v6_bytes)},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		eua_value eua = marked_eua();

		// A failed ASSERT leaves the whole test, so later cases do not run. The EXPECT checks
		// below let the loop go on.
		ASSERT_EQ(in46a_to_eua(&c.addr, 1, &eua), 0);
		EXPECT_EQ(eua.l, c.value.size());
		EXPECT_EQ(bytes_of(eua.v, c.value.size()), c.value);
		for (size_t i = c.value.size(); i < sizeof(eua.v); i++)
			EXPECT_EQ(eua.v[i], 0xee) << "byte " << i << " beyond l";
	}
}

/* IPv4 at v[2..5] and IPv6 at v[6..21], whichever order the pair is in. */
TEST(EuaEncode, PairInEitherOrder)
{
	const in46_addr v4 = addr_of("10.11.12.13");
	const in46_addr v6 = addr_of("102:304:506:708:90a:b0c:d0e:f10");
	const in46_addr v6_64 = addr_of("102:304:506:708:90a:b0c:d0e:f10", 8);
	const Bytes expected = cat({0xf1, 0x8d, 0x0a, 0x0b, 0x0c, 0x0d}, v6_bytes);
	const struct {
		const char *what;
		in46_addr pair[2];
		// The count passed to the encoder. Only 1 means a single address; 0 and 3 are handled as a
		// pair, and the array still holds two entries.
		unsigned int size;
	} cases[] = {
	        {"v6, v4", {v6, v4}, 2},
	        {"v4, v6", {v4, v6}, 2},
	        {"/64, v4", {v6_64, v4}, 2},
	        {"v4, /64", {v4, v6_64}, 2},
	        {"count 0 is a pair too", {v6, v4}, 0},
	        {"count 3 is a pair too", {v4, v6}, 3},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		eua_value eua = marked_eua();

		ASSERT_EQ(in46a_to_eua(c.pair, c.size, &eua), 0);
		// Two header bytes, 4 of IPv4 and 16 of IPv6.
		EXPECT_EQ(eua.l, 22u);
		EXPECT_EQ(bytes_of(eua.v, 22), expected);
		EXPECT_EQ(eua.v[22], 0xee);
	}
}

/*
 * A pair that is not one IPv4 address and one IPv6 address or /64 is refused
 * and the output stays as it was: otherwise IPv6 bytes, or an empty value,
 * would reach the peer as the IPv4 address.
 */
TEST(EuaEncode, PairNotOneOfEachIsRefusedUntouched)
{
	const in46_addr v4 = addr_of("10.11.12.13");
	const in46_addr v6 = addr_of("2001:db8::1");
	const in46_addr v6_64 = addr_of("2001:db8:1:2::", 8);
	// Lengths 0 and 5 match neither IPv4 (4) nor IPv6 (16, or 8 for a /64), so they spoil a pair
	// in either position.
	const in46_addr none = addr_len(0);
	const in46_addr odd = addr_len(5);
	const struct {
		const char *what;
		in46_addr pair[2];
	} cases[] = {
	        {"v4, v4", {v4, v4}},         {"v6, v6", {v6, v6}},
	        {"/64, /64", {v6_64, v6_64}}, {"/64, v6", {v6_64, v6}},
	        {"v6, /64", {v6, v6_64}},     {"none, v4", {none, v4}},
	        {"v4, none", {v4, none}},     {"none, v6", {none, v6}},
	        {"v6, none", {v6, none}},     {"none, none", {none, none}},
	        {"len 5, v6", {odd, v6}},     {"v4, len 5", {v4, odd}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		eua_value eua = marked_eua();
		const eua_value before = eua;

		EXPECT_EQ(in46a_to_eua(c.pair, 2, &eua), -1);
		// The whole structure is compared, l included, so a partial write before the refusal would
		// show.
		EXPECT_EQ(memcmp(&eua, &before, sizeof(eua)), 0);
	}
}

// One decoder input with its expected outcome. A null first or second means that the entry must
// keep its previous bytes, which holds for both when rc is -1.
struct DecodeCase {
	const char *what;
	Bytes v;
	uint32_t l;
	// Number of addresses written, or -1 when the value is refused.
	int rc;
	const char *first;  /* expected dst[0], when written */
	const char *second; /* expected dst[1], when written */
};

const Bytes v4_1234 = {0x01, 0x02, 0x03, 0x04};

const DecodeCase decode_cases[] = {
        {"l 0, whatever v holds", cat({0xf1, 0x57}, v6_bytes), 0, 1, "0.0.0.0", nullptr},
        {"l 1: bytes not looked at", {0x23, 0x99}, 1, 1, "0.0.0.0", nullptr},
        {"organisation 0x23", cat({0x23, 0x21}, v4_1234), 6, -1, nullptr, nullptr},
        {"organisation 0x01, spare bits clear", cat({0x01, 0x21}, v4_1234), 6, -1, nullptr,
         nullptr},
        {"PDP type 0x23", cat({0xf1, 0x23}, v4_1234), 6, -1, nullptr, nullptr},
        {"IPv4, no address", {0xf1, 0x21}, 2, 1, "0.0.0.0", nullptr},
        {"IPv4, short", cat({0xf1, 0x21}, v4_1234), 5, 1, "0.0.0.0", nullptr},
        {"IPv4", cat({0xf1, 0x21}, v4_1234), 6, 1, "1.2.3.4", nullptr},
        {"IPv4, longer than needed", cat({0xf1, 0x21}, v4_1234), 7, 1, "1.2.3.4", nullptr},
        {"IPv4, l compared unsigned", cat({0xf1, 0x21}, v4_1234), UINT32_MAX, 1, "1.2.3.4",
         nullptr},
        {"IPv6, no address", {0xf1, 0x57}, 2, 1, "::", nullptr},
        {"IPv6, short", cat({0xf1, 0x57}, v6_bytes), 17, 1, "::", nullptr},
        {"IPv6", cat({0xf1, 0x57}, v6_bytes), 18, 1, "102:304:506:708:90a:b0c:d0e:f10", nullptr},
        {"IPv4v6, neither", {0xf1, 0x8d}, 2, 2, "0.0.0.0", "::"},
        {"IPv4v6, IPv4 only", cat({0xf1, 0x8d}, v4_1234), 6, 2, "1.2.3.4", "::"},
        /* the IPv6 address follows the PDP type directly */
        {"IPv4v6, IPv6 only", cat(cat({0xf1, 0x8d}, v6_bytes), v4_1234), 18, 2, "0.0.0.0",
         "102:304:506:708:90a:b0c:d0e:f10"},
        {"IPv4v6, both", cat(cat({0xf1, 0x8d}, v4_1234), v6_bytes), 22, 2, "1.2.3.4",
         "102:304:506:708:90a:b0c:d0e:f10"},
        {"IPv4v6, l 10", cat(cat({0xf1, 0x8d}, v4_1234), v6_bytes), 10, -1, nullptr, nullptr},
        {"IPv4v6, l 3", cat({0xf1, 0x8d}, v4_1234), 3, -1, nullptr, nullptr},
        {"IPv4v6, l 23", cat(cat({0xf1, 0x8d}, v4_1234), v6_bytes), 23, -1, nullptr, nullptr},
};

TEST(EuaDecode, Table)
{
	for (const auto &c : decode_cases) {
		SCOPED_TRACE(c.what);
		const eua_value eua = eua_of(c.v, c.l);
		in46_addr dst[2], before[2];

		// Fill both entries with a marker and keep a copy, so that a write to an entry the case
		// does not expect is noticed.
		memset(dst, 0xab, sizeof(dst));
		memcpy(before, dst, sizeof(dst));
		ASSERT_EQ(in46a_from_eua(&eua, dst), c.rc);
		if (c.first)
			EXPECT_TRUE(same_len_and_bytes(dst[0], addr_of(c.first)));
		else
			EXPECT_EQ(memcmp(&dst[0], &before[0], sizeof(dst[0])), 0)
			        << "dst[0] written";
		if (c.second)
			EXPECT_TRUE(same_len_and_bytes(dst[1], addr_of(c.second)));
		else
			EXPECT_EQ(memcmp(&dst[1], &before[1], sizeof(dst[1])), 0)
			        << "dst[1] written";
	}
}

// The wire form has no place for the prefix length: a /64 goes out as 16 bytes and returns with
// length 16, its lower eight bytes intact.
TEST(EuaRoundTrip, PrefixComesBackAsIpv6Address)
{
	const in46_addr prefix = addr_of("2001:db8:1:2:3:4:5:6", 8);
	eua_value eua = marked_eua();
	in46_addr dst[2];

	ASSERT_EQ(in46a_to_eua(&prefix, 1, &eua), 0);
	ASSERT_EQ(in46a_from_eua(&eua, dst), 1);
	EXPECT_TRUE(same_len_and_bytes(dst[0], addr_of("2001:db8:1:2:3:4:5:6")));
}

// The pair goes in with IPv6 first and comes out with IPv4 first, hence the crossed indices in the
// last two checks.
TEST(EuaRoundTrip, PairComesBackIpv4First)
{
	const in46_addr pair[2] = {addr_of("2001:db8::7"), addr_of("192.0.2.9")};
	eua_value eua = marked_eua();
	in46_addr dst[2];

	ASSERT_EQ(in46a_to_eua(pair, 2, &eua), 0);
	ASSERT_EQ(in46a_from_eua(&eua, dst), 2);
	EXPECT_TRUE(same_len_and_bytes(dst[0], pair[1]));
	EXPECT_TRUE(same_len_and_bytes(dst[1], pair[0]));
}

class EuaDeathTest : public ThreadsafeDeathTest
{
};

// Unlike a bad pair, which returns -1, a single address of length 0 or 5 ends the process through
// the assertion. EXPECT_DEATH runs the call in a child process, so the second check still
// executes. The pattern accepts any line number, so edits to in46_addr.cpp do not break it.
TEST_F(EuaDeathTest, SingleAddressOfUnsupportedLength)
{
	eua_value eua = marked_eua();
	const in46_addr none = addr_len(0);
	const in46_addr odd = addr_len(5);

	EXPECT_DEATH(in46a_to_eua(&none, 1, &eua), "Assert failed 0 in46_addr\\.cpp:[0-9]+");
	EXPECT_DEATH(in46a_to_eua(&odd, 1, &eua), "Assert failed 0 in46_addr\\.cpp:[0-9]+");
}

TEST(GsnaDecode, LengthsUpTo16)
{
	const Bytes v = v6_bytes;
	const struct {
		uint32_t l;
		const char *addr;
	} cases[] = {
	        {4, "1.2.3.4"},
	        {16, "102:304:506:708:90a:b0c:d0e:f10"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.l);
		gsna_value in;
		in46_addr dst;

		memcpy(in.v, v.data(), sizeof(in.v));
		in.l = c.l;
		memset(&dst, 0xab, sizeof(dst));
		ASSERT_EQ(in46a_from_gsna(&in, &dst), 0);
		EXPECT_TRUE(same_len_and_bytes(dst, addr_of(c.addr)));
	}
}

/* Other lengths up to 16 are taken as they are: l bytes copied, the rest left alone. */
TEST(GsnaDecode, OtherLengthsCopyOnlyLBytes)
{
	for (uint32_t l : {0u, 1u, 8u, 15u}) {
		SCOPED_TRACE(l);
		gsna_value in;
		in46_addr dst;

		memcpy(in.v, v6_bytes.data(), sizeof(in.v));
		in.l = l;
		memset(&dst, 0xab, sizeof(dst));
		ASSERT_EQ(in46a_from_gsna(&in, &dst), 0);
		EXPECT_EQ(dst.len, l);
		EXPECT_EQ(bytes_of(&dst.v6, l), Bytes(v6_bytes.begin(), v6_bytes.begin() + l));
		// The bytes from l up to 16 must still hold the marker. With l 8, bytes 0 to 7 are 01 to
		// 08 and bytes 8 to 15 remain 0xab.
		EXPECT_EQ(bytes_of(reinterpret_cast<uint8_t *>(&dst.v6) + l, 16 - l),
		          Bytes(16 - l, 0xab));
	}
}

/* The length comes from the peer: too long is a refusal, not the end of the process. */
TEST(GsnaDecode, LongerThan16IsRefusedUntouched)
{
	// 17 is the first length refused and 255 the largest that fits in one byte. 260 cut to a byte
	// would be 4 and pass for IPv4, and UINT32_MAX read as signed would be -1, so the check has to
	// use the full unsigned value.
	for (uint32_t l : {17u, 255u, 256u + 4u, UINT32_MAX}) {
		SCOPED_TRACE(l);
		gsna_value in;
		in46_addr dst, before;

		memcpy(in.v, v6_bytes.data(), sizeof(in.v));
		in.l = l;
		memset(&dst, 0xab, sizeof(dst));
		before = dst;
		EXPECT_EQ(in46a_from_gsna(&in, &dst), -1);
		EXPECT_EQ(memcmp(&dst, &before, sizeof(dst)), 0);
	}
}

} // namespace
