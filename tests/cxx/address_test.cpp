// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/* gwcore::address: text, equality, hashing, use as a container key. */
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <gtest/gtest.h>

#include <gwcore/in46_addr.hpp>
#include "death_test.h"

namespace
{

using gwcore::address;

static_assert(std::is_nothrow_copy_constructible_v<address>);
static_assert(noexcept(address::parse(std::string_view())));
/* Only an explicit conversion gives the C record: no address reaches a C function by accident. */
static_assert(!std::is_convertible_v<address, const in46_addr &>);
static_assert(std::is_constructible_v<const in46_addr &, const address &>);
static_assert(!std::is_convertible_v<const in46_addr &, address>);

in46_addr raw(uint8_t len, std::initializer_list<uint8_t> bytes)
{
	in46_addr a{};
	a.len = len;
	size_t i = 0;
	for (uint8_t b : bytes)
		reinterpret_cast<uint8_t *>(&a.v6)[i++] = b;
	return a;
}

struct ParseCase {
	std::string_view text;
	int len; /* -1: not an address */
	const char *formatted;
};

TEST(CxxAddress, ParseAndFormat)
{
	using namespace std::string_view_literals;
	const ParseCase cases[] = {
	        {"192.0.2.1", 4, "192.0.2.1"},
	        {"0.0.0.0", 4, "0.0.0.0"},
	        {"255.255.255.255", 4, "255.255.255.255"},
	        {"2001:DB8::1", 16, "2001:db8::1"},
	        {"::", 16, "::"},
	        {"::ffff:192.0.2.1", 16, "::ffff:192.0.2.1"},
	        {"1:2:3:4:5:6:7:8", 16, "1:2:3:4:5:6:7:8"},
	        {"", -1, nullptr},
	        {"192.0.2.256", -1, nullptr},
	        {"192.0.2.1/24", -1, nullptr},
	        {" 192.0.2.1", -1, nullptr},
	        {"192.0.2.1 ", -1, nullptr},
	        {"localhost", -1, nullptr}, /* no resolver */
	        {"2001:db8::1::2", -1, nullptr},
	        /* A zero byte ends a C text, not a string_view: no prefix of it is taken. */
	        {"192.0.2.1\0junk"sv, -1, nullptr},
	        /* Longer than any address text. */
	        {"0000:0000:0000:0000:0000:0000:0000:0000:0000:0000", -1, nullptr},
	        /* At the text buffer's end (INET6_ADDRSTRLEN is 46), and one byte past it. */
	        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2550", -1, nullptr},
	        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.25500", -1, nullptr},
	        /* The longest address text there is: 45 characters. */
	        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 16,
	         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.text));
		auto a = address::parse(c.text);
		if (c.len < 0) {
			EXPECT_FALSE(a.has_value());
			continue;
		}
		ASSERT_TRUE(a.has_value());
		EXPECT_EQ(a->len(), c.len);
		EXPECT_EQ(a->to_string(), c.formatted);
		/* The text it formats to parses back to the same address. */
		EXPECT_EQ(address::parse(a->to_string()), a);
	}
}

TEST(CxxAddress, ParseWritesNetworkOrderBytes)
{
	auto a = address::parse("10.11.12.13");
	ASSERT_TRUE(a);
	const in46_addr &c = a->c();
	EXPECT_EQ(std::memcmp(&c.v4, "\x0a\x0b\x0c\x0d", 4), 0);
	EXPECT_EQ(ntohl(c.v4.s_addr), 0x0a0b0c0du);
}

TEST(CxxAddress, FormatsWhatTheCModuleFormats)
{
	const struct {
		in46_addr a;
		const char *text;
	} cases[] = {
	        {raw(0, {}), "UNDEFINED"},
	        {raw(4, {1, 2, 3, 4}), "1.2.3.4"},
	        /* A /64 is shown as its whole IPv6 address. */
	        {raw(8, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}),
	         "2001:db8:0:1::9"},
	        {raw(16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
	         "102:304:506:708:90a:b0c:d0e:f10"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(address(c.a).to_string(), c.text);
	EXPECT_TRUE(address().empty());
	EXPECT_EQ(address().len(), 0);
}

TEST(CxxAddress, EqualityAndHashAgree)
{
	const struct {
		in46_addr a, b;
		bool equal;
	} cases[] = {
	        {raw(4, {10, 0, 0, 1}), raw(4, {10, 0, 0, 1}), true},
	        {raw(4, {10, 0, 0, 1}), raw(4, {10, 0, 0, 2}), false},
	        /* Bytes beyond the length are not part of the address. */
	        {raw(4, {10, 0, 0, 1, 7}), raw(4, {10, 0, 0, 1, 8}), true},
	        {raw(8, {0x20, 1, 0, 0, 0, 0, 0, 1, 0xaa}),
	         raw(8, {0x20, 1, 0, 0, 0, 0, 0, 1, 0xbb}), true},
	        {raw(0, {1}), raw(0, {2}), true},
	        /* The same bytes at another length are another address. */
	        {raw(4, {10, 0, 0, 1}), raw(16, {10, 0, 0, 1}), false},
	        {raw(8, {0x20, 1}), raw(16, {0x20, 1}), false},
	        {raw(16, {0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
	         raw(16, {0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), false},
	};
	std::hash<address> h;
	for (const auto &c : cases) {
		address a(c.a), b(c.b);
		EXPECT_EQ(a == b, c.equal) << a.to_string() << " vs " << b.to_string();
		EXPECT_EQ(a != b, !c.equal);
		EXPECT_EQ(a == b, in46a_equal(&c.a, &c.b) == 1);
		if (c.equal) {
			EXPECT_EQ(h(a), h(b)) << a.to_string();
		}
	}
}

TEST(CxxAddress, HashSpreadsNeighbours)
{
	/* 256 neighbouring IPv4 addresses and 256 neighbouring /64s: no two collide. */
	std::unordered_set<size_t> seen;
	for (int i = 0; i < 256; i++) {
		seen.insert(std::hash<address>()(address(raw(4, {192, 168, 23, (uint8_t)i}))));
		seen.insert(std::hash<address>()(
		        address(raw(8, {0x20, 1, 0xd, 0xb8, 0, 0, 0, (uint8_t)i}))));
	}
	EXPECT_EQ(seen.size(), 512u);
}

TEST(CxxAddress, KeyOfAnUnorderedMap)
{
	std::unordered_map<address, std::string> owner;
	owner[*address::parse("192.0.2.1")] = "first";
	owner[*address::parse("2001:db8::1")] = "second";
	/* A /64 key, found by a /64 whose last 8 bytes differ. */
	owner[address(raw(8, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 5}))] = "third";
	owner[*address::parse("192.0.2.1")] = "first again";

	EXPECT_EQ(owner.size(), 3u);
	EXPECT_EQ(owner.at(*address::parse("192.0.2.1")), "first again");
	EXPECT_EQ(owner.at(*address::parse("2001:db8::1")), "second");
	EXPECT_EQ(
	        owner.at(address(raw(8, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}))),
	        "third");
	EXPECT_EQ(owner.count(address(raw(16, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 5}))), 0u);
	EXPECT_EQ(owner.count(*address::parse("192.0.2.2")), 0u);
}

/* An order that agrees with ==, so that an address keys a std::map as it keys an unordered_map. */
TEST(CxxAddress, OrderAgreesWithEquality)
{
	const address v4a(raw(4, {10, 0, 0, 1, 7})), v4a_again(raw(4, {10, 0, 0, 1, 8})),
	        v4b(raw(4, {10, 0, 0, 2})), v4high(raw(4, {200, 0, 0, 0})),
	        p64(raw(8, {0x20, 1, 0xd, 0xb8})), v6(raw(16, {0x20, 1, 0xd, 0xb8}));
	const struct {
		address x, y;
		bool less;
	} cases[] = {
	        {v4a, v4b, true},        {v4b, v4a, false},   {v4a, v4a_again, false},
	        {v4a_again, v4a, false}, {v4b, v4high, true}, {v4high, p64, true},
	        {p64, v6, true},         {v6, p64, false},    {address(), v4a, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.x.to_string() + " < " + c.y.to_string());
		EXPECT_EQ(c.x < c.y, c.less);
		EXPECT_EQ(c.y > c.x, c.less);
		EXPECT_EQ(c.x >= c.y, !c.less);
		EXPECT_EQ(c.y <= c.x, !c.less);
		/* Neither below the other exactly when equal. */
		EXPECT_EQ(!(c.x < c.y) && !(c.y < c.x), c.x == c.y);
	}
	std::map<address, int> m;
	m[v4b] = 2;
	m[v4a] = 1;
	m[v4a_again] = 3; /* the same key: bytes past the length play no part */
	m[v6] = 4;
	ASSERT_EQ(m.size(), 3u);
	EXPECT_EQ(m.begin()->second, 3);
	EXPECT_EQ(m.rbegin()->first, v6);
}

/* A record of a length the C module does not take: refused by from(), fatal to the constructor. */
TEST(CxxAddress, FromRecordsOfEveryLength)
{
	for (int len = 0; len <= 255; len++) {
		const in46_addr c = raw((uint8_t)len, {10, 0, 0, 1});
		const bool valid = len == 0 || len == 4 || len == 8 || len == 16;
		auto a = address::from(c);
		ASSERT_EQ(a.has_value(), valid) << "length " << len;
		if (valid) {
			EXPECT_EQ(a->len(), len);
			EXPECT_FALSE(a->to_string().empty());
		}
	}
}

using CxxAddressDeathTest = ThreadsafeDeathTest;

TEST_F(CxxAddressDeathTest, ConstructorRefusesOtherLengths)
{
	for (uint8_t len : {1, 5, 17, 255}) {
		SCOPED_TRACE(len);
		EXPECT_DEATH((void)address(raw(len, {})),
		             "Assert failed detail::valid_len\\(a.len\\)");
	}
}

} // namespace
