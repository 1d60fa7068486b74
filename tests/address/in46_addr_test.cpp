// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * Address operations: families, socket addresses, text, comparisons, masks.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "addr_helpers.h"
#include <gwcore/in46_addr.h>
#include "death_test.h"

namespace
{

// Checks the in46_addr operations mostly through tables: a loop feeds the rows to the operation
// under test and names the row in a trace, so a failure can be told apart. The inputs come from
// addr_of, which takes text and optionally a length, and addr_len, which takes a length alone.
// That length steers everything here: 4 is IPv4, 16 is IPv6, 8 is a /64 and 0 is an empty value.
// The last test passes lengths an operation refuses and expects the process to end.
TEST(In46aToAf, FamilyByLength)
{
	const in46_addr v4 = addr_of("10.11.12.13");
	const in46_addr v6 = addr_of("2001:db8::1");
	const in46_addr v6_64 = addr_of("2001:db8:1:2::", 8);

	EXPECT_EQ(in46a_to_af(&v4), AF_INET);
	EXPECT_EQ(in46a_to_af(&v6), AF_INET6);
	EXPECT_EQ(in46a_to_af(&v6_64), AF_INET6);
}

/* Port, flow information and scope are the caller's: only family and address change. */
TEST(In46aToSas, WritesFamilyAndAddressOnly)
{
	sockaddr_storage ss;
	const in46_addr a4 = addr_of("10.11.12.13");
	const in46_addr a6 = addr_of("2001:db8::1");

	// The pattern makes a stray write visible. Every byte is the same, so an untouched two-byte
	// port reads 0x5a5a in either byte order.
	memset(&ss, 0x5a, sizeof(ss));
	ASSERT_EQ(in46a_to_sas(&ss, &a4), 0);
	const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
	EXPECT_EQ(sin->sin_family, AF_INET);
	EXPECT_EQ(sin->sin_addr.s_addr, a4.v4.s_addr);
	EXPECT_EQ(sin->sin_port, 0x5a5a);

	// Filled again because the IPv4 call has already written into ss; otherwise its leftovers
	// could pass for, or hide, a write of the IPv6 call.
	memset(&ss, 0x5a, sizeof(ss));
	ASSERT_EQ(in46a_to_sas(&ss, &a6), 0);
	const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
	EXPECT_EQ(sin6->sin6_family, AF_INET6);
	EXPECT_EQ(memcmp(&sin6->sin6_addr, &a6.v6, sizeof(a6.v6)), 0);
	EXPECT_EQ(sin6->sin6_port, 0x5a5a);
	EXPECT_EQ(sin6->sin6_flowinfo, 0x5a5a5a5au);
	EXPECT_EQ(sin6->sin6_scope_id, 0x5a5a5a5au);
}

TEST(In46aNtop, TextTable)
{
	const in46_addr none = addr_len(0);
	const in46_addr v4 = addr_of("1.2.3.4");
	// The sixteen bytes count up from 0x01 to 0x10, so a swapped or misplaced byte would change
	// the text.
	const in46_addr v6 = addr_of("102:304:506:708:90a:b0c:d0e:f10");
	/* a /64 is shown as the whole 16-byte field, host half included */
	const in46_addr v6_64 = addr_of("2001:db8:1:2:3:4:5:6", 8);
	const struct {
		const in46_addr *addr;
		const char *text;
	} cases[] = {
	        {nullptr, "UNDEFINED"},
	        {&none, "UNDEFINED"},
	        {&v4, "1.2.3.4"},
	        {&v6, "102:304:506:708:90a:b0c:d0e:f10"},
	        {&v6_64, "2001:db8:1:2:3:4:5:6"},
	};

	for (const auto &c : cases) {
		char buf[256];

		SCOPED_TRACE(c.text);
		// The returned pointer must be the caller's own buffer, not merely a string with the same
		// text.
		EXPECT_EQ(in46a_ntop(c.addr, buf, sizeof(buf)), buf);
		EXPECT_STREQ(buf, c.text);
	}
}

/* The undefined text is a bounded copy of exactly the size: zeros after the terminator. */
TEST(In46aNtop, UndefinedFillsTheBufferWithZeros)
{
	char buf[32];

	memset(buf, 'x', sizeof(buf));
	// The size given is 20 although the array has 32 bytes, which leaves 12 bytes behind the
	// stated end to show a write past it.
	ASSERT_EQ(in46a_ntop(nullptr, buf, 20), buf);
	EXPECT_STREQ(buf, "UNDEFINED");
	// sizeof counts the terminator, so it is 10 here and the loop covers bytes 10 to 19.
	for (size_t i = sizeof("UNDEFINED"); i < 20; i++)
		EXPECT_EQ(buf[i], '\0') << i;
	for (size_t i = 20; i < sizeof(buf); i++)
		EXPECT_EQ(buf[i], 'x') << i;
}

/*
 * With no address, a buffer shorter than "UNDEFINED" and its terminator gives
 * NULL and an empty text, never a cut-off word without terminator; nothing is
 * written beyond the size.
 */
TEST(In46aNtop, NoAddressShortBufferGivesNullAndNoUnterminatedText)
{
	const in46_addr none = addr_len(0);

	// The cast gives both list elements the same pointer type; with a bare nullptr the element
	// type of the list could not be deduced.
	for (const in46_addr *addr : {(const in46_addr *)nullptr, &none}) {
		// Size 1 has room for the terminator only. Size 9 holds the nine letters without a
		// terminator, the largest size that is still too small.
		for (socklen_t size : {1u, 5u, 9u}) {
			char buf[16];

			SCOPED_TRACE(testing::Message()
			             << (addr ? "len 0" : "null") << " size " << size);
			memset(buf, 'x', sizeof(buf));
			EXPECT_EQ(in46a_ntop(addr, buf, size), nullptr);
			// strnlen returns the size itself when it finds no terminator, so a smaller result
			// proves that the text ends inside the buffer.
			EXPECT_LT(strnlen(buf, size), size);
			EXPECT_STREQ(buf, "");
			for (size_t i = size; i < sizeof(buf); i++)
				EXPECT_EQ(buf[i], 'x') << i;
		}
	}

	// With size 0 there is no room even for a terminator, so the one byte must stay as it was.
	char untouched = 'x';
	EXPECT_EQ(in46a_ntop(nullptr, &untouched, 0), nullptr);
	EXPECT_EQ(untouched, 'x');

	// Nine letters and the terminator make ten bytes, the smallest buffer that is accepted.
	char exact[10];
	EXPECT_EQ(in46a_ntop(nullptr, exact, sizeof(exact)), exact);
	EXPECT_STREQ(exact, "UNDEFINED");
}

TEST(In46aNtop, AddressThatDoesNotFitGivesNull)
{
	const in46_addr v4 = addr_of("1.2.3.4");
	char buf[16];

	memset(buf, 'x', sizeof(buf));
	// The text has seven characters and needs an eighth byte for the terminator: 7 is one short, 8
	// fits exactly. Unlike the case without an address, the failed call does not leave an empty
	// text behind.
	EXPECT_EQ(in46a_ntop(&v4, buf, 7), nullptr);
	EXPECT_EQ(buf[0], 'x'); /* nothing partial written */
	EXPECT_EQ(in46a_ntop(&v4, buf, 8), buf);
	EXPECT_STREQ(buf, "1.2.3.4");
}

TEST(In46aNtoa, StaticBufferIsReusedByTheNextCall)
{
	const in46_addr a = addr_of("10.0.0.1");
	const in46_addr b = addr_of("2001:db8::2");

	// The text has to be checked before the next call, which overwrites it. A caller that needs
	// two texts at once must copy the first.
	const char *first = in46a_ntoa(&a);
	EXPECT_STREQ(first, "10.0.0.1");
	const char *second = in46a_ntoa(&b);
	// Compares the pointers, not the texts: from here on first also reads as the second address.
	EXPECT_EQ(first, second);
	EXPECT_STREQ(second, "2001:db8::2");
	EXPECT_STREQ(in46a_ntoa(nullptr), "UNDEFINED");
}

TEST(In46pNtoa, PrefixTextTable)
{
	const struct {
		in46_addr addr;
		// Printed as it stands, without a check against the address length: 255 behind an IPv6
		// address gives /255. That row is also the longest text in the table, with 39 characters
		// of address and 4 of suffix.
		uint8_t prefixlen;
		const char *text;
	} cases[] = {
	        {addr_of("16.32.48.0"), 24, "16.32.48.0/24"},
	        {addr_len(0), 24, "UNDEFINED/24"},
	        {addr_of("2001:db8::"), 64, "2001:db8::/64"},
	        {addr_of("2001:db8:1:2::", 8), 64, "2001:db8:1:2::/64"},
	        {addr_of("0.0.0.0"), 0, "0.0.0.0/0"},
	        {addr_of("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 255,
	         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/255"},
	};

	for (const auto &c : cases) {
		in46_prefix p;

		SCOPED_TRACE(c.text);
		// Clears the whole prefix so that no byte of it is left uninitialised when only the
		// address and the length are set.
		memset(&p, 0, sizeof(p));
		p.addr = c.addr;
		p.prefixlen = c.prefixlen;
		EXPECT_STREQ(in46p_ntoa(&p), c.text);
	}
}

// One pair of values with the expected results of both comparisons. in46a_equal wants the same
// length and the same bytes within it; in46a_prefix_equal compares only as many bytes as the
// shorter value has, so an empty value matches anything.
struct EqualCase {
	const char *what;
	in46_addr a, b;
	int equal;
	int prefix_equal;
};

TEST(In46aEqual, EqualAndPrefixEqualTable)
{
	in46_addr v4_zero_tail = addr_of("10.11.12.13");
	// Clears the 12 bytes behind the IPv4 address, so that this value can differ from a plain
	// addr_of result only beyond its length.
	memset(reinterpret_cast<uint8_t *>(&v4_zero_tail.v6) + 4, 0, 12);
	in46_addr v64_other_tail = addr_of("2001:db8:1:2:ffff:ffff:ffff:ffff", 8);
	// Keeps the four address bytes but claims length 16. The lengths then make in46a_equal fail,
	// while in46a_prefix_equal still compares four bytes and succeeds.
	in46_addr v4_as_v6 = addr_of("10.11.12.13");
	v4_as_v6.len = 16;
	in46_addr v0_other = addr_len(0);
	// The two empty values get different bytes but no length, so no byte takes part and they count
	// as equal.
	memset(&v0_other.v6, 0x11, sizeof(v0_other.v6));

	const EqualCase cases[] = {
	        {"v4, bytes beyond len differ", addr_of("10.11.12.13"), v4_zero_tail, 1, 1},
	        {"v4, last byte differs", addr_of("10.11.12.13"), addr_of("10.11.12.14"), 0, 0},
	        {"v6, last byte differs", addr_of("2001:db8::1"), addr_of("2001:db8::2"), 0, 0},
	        {"v6, first byte differs", addr_of("2001:db8::1"), addr_of("3001:db8::1"), 0, 0},
	        {"/64s differing in the last 8 bytes", addr_of("2001:db8:1:2::", 8), v64_other_tail,
	         1, 1},
	        {"same bytes, lengths 4 and 16", addr_of("10.11.12.13"), v4_as_v6, 0, 1},
	        {"v4 and v6 sharing the first 4 bytes", addr_of("32.1.13.184"),
	         addr_of("2001:db8::1"), 0, 1},
	        {"v4 and v6 differing in the first 4 bytes", addr_of("32.1.13.185"),
	         addr_of("2001:db8::1"), 0, 0},
	        {"/64 and an address inside it", addr_of("2001:db8:1:2::", 8),
	         addr_of("2001:db8:1:2::99"), 0, 1},
	        {"/64 and an address outside it", addr_of("2001:db8:1:2::", 8),
	         addr_of("2001:db8:1:3::99"), 0, 0},
	        {"v6 and an empty value", addr_of("2001:db8::1"), addr_len(0), 0, 1},
	        {"empty value and v4", addr_len(0), addr_of("1.2.3.4"), 0, 1},
	        {"two empty values", addr_len(0), v0_other, 1, 1},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(in46a_equal(&c.a, &c.b), c.equal);
		// Both comparisons are repeated with the sides swapped, since the order of the arguments
		// must not change the result.
		EXPECT_EQ(in46a_equal(&c.b, &c.a), c.equal);
		EXPECT_EQ(in46a_prefix_equal(&c.a, &c.b), c.prefix_equal);
		EXPECT_EQ(in46a_prefix_equal(&c.b, &c.a), c.prefix_equal);
	}
}

// The addresses are kept as text and parsed in the test. prefixlen is a size_t so that rows can go
// up to SIZE_MAX and show that oversized lengths are capped rather than wrapped round.
struct MaskCase {
	const char *addr;
	const char *net;
	size_t prefixlen;
	int within;
};

/*
 * IPv4 masks the address and compares it with the network as given; IPv6
 * masks the network and compares it with the address as given.
 */
const MaskCase mask_cases[] = {
        {"10.11.12.13", "10.11.12.13", 32, 1},
        {"10.11.12.13", "10.11.12.12", 30, 1},
        {"10.11.12.13", "10.8.0.0", 13, 1},
        {"10.11.12.14", "10.11.12.13", 32, 0},
        {"10.11.12.14", "10.11.12.12", 30, 1},
        {"10.11.12.13", "10.11.12.13", 30, 0}, /* network bits beyond the prefix */
        {"10.11.12.13", "0.0.0.0", 0, 1},
        {"255.255.255.255", "0.0.0.0", 0, 1},
        {"10.11.12.13", "10.11.12.0", 24, 1},
        {"10.11.13.13", "10.11.12.0", 24, 0},
        {"10.11.12.13", "10.11.12.0", 23, 1},
        {"11.11.12.13", "10.0.0.0", 8, 0},
        {"10.11.12.13", "10.11.12.13", 33, 1}, /* above 32 counts as 32 */
        {"10.11.12.13", "10.11.12.12", 33, 0},
        {"10.11.12.13", "10.11.12.13", SIZE_MAX, 1},
        {"10.11.12.13", "10.11.12.12", 31, 1},
        {"10.11.12.13", "10.11.12.12", 1000, 0},
        {"2001:db8::1", "2001:db8::", 64, 0}, /* address bits beyond the prefix */
        {"2001:db8::", "2001:db8::1", 64, 1},
        {"2001:db8::", "2001:db8::", 64, 1},
        {"2001:db8:0:1::", "2001:db8::", 64, 0},
        {"::", "2001:db8::1", 0, 1},
        {"2001:db8::1", "2001:db8::1", 0, 0},
        {"2001:db8::1", "2001:db8::1", 128, 1},
        {"2001:db8::1", "2001:db8::1", 127, 0},
        {"2001:db8::", "2001:db8::1", 127, 1},
        {"2001:db8::1", "2001:db8::1", 129, 1}, /* above 128 compares all 128 bits */
        {"2001:db8::1", "2001:db8::2", 200, 0},
        {"2001:db8::1", "2001:db8::1", SIZE_MAX, 1},
        {"2001:db8::2", "2001:db8::1", SIZE_MAX, 0},
        {"2001::", "2001:db8::", 20, 1},          /* partial word, in network order */
        {"2001:db8::", "2001:db8:ffff::", 32, 1}, /* whole first word */
        {"2001:db8:8000::", "2001:db8:ffff::", 33, 1},
        {"2001:db8::", "2001:db8:ffff::", 33, 0},
        {"2001:db8:1:2:3:4::", "2001:db8:1:2:3:4:ffff:ffff", 96, 1},
        {"2001:db8:1:2:3:4:8000::", "2001:db8:1:2:3:4:ffff:ffff", 97, 1},
        {"10.11.12.13", "a0b:c0d::", 0, 0}, /* lengths differ */
        {"a0b:c0d::", "10.11.12.13", 0, 0},
};

TEST(In46aWithinMask, Table)
{
	for (const auto &c : mask_cases) {
		SCOPED_TRACE(testing::Message() << c.addr << " in " << c.net << "/" << c.prefixlen);
		const in46_addr addr = addr_of(c.addr);
		const in46_addr net = addr_of(c.net);
		EXPECT_EQ(in46a_within_mask(&addr, &net, c.prefixlen), c.within);
	}
}

// Holds ready-made values instead of the text used in MaskCase, because some rows need a length of
// 8 or 0.
struct PrefixCase {
	in46_addr addr;
	in46_addr net;
	size_t prefixlen;
	int within;
};

/* Neither side is masked: only the first prefixlen bits of each take part. */
TEST(In46aWithinPrefix, Table)
{
	// The number of bits is capped at the length of the address, so two /64s given 128 bits
	// compare 64. As an example within a byte, fe and ff differ only in their last bit: as the
	// fifth byte of an address that is bit 40, so 39 bits match and 40 do not. Values of different
	// lengths never match here, not even with 0 bits.
	const PrefixCase cases[] = {
	        {addr_of("2001:db8::1"), addr_of("2001:db8::"), 64, 1}, /* within_mask: 0 */
	        {addr_of("2001:db8::"), addr_of("2001:db8::1"), 64, 1},
	        {addr_of("2001:db8:0:1::"), addr_of("2001:db8::"), 64, 0},
	        {addr_of("2001:db8::1"), addr_of("2001:db8::1"), 128, 1},
	        {addr_of("2001:db8::1"), addr_of("2001:db8::"), 127, 1},
	        {addr_of("2001:db8::1"), addr_of("2001:db8::"), 128, 0},
	        {addr_of("2001:db8::1"), addr_of("2001:db8::"), SIZE_MAX, 0}, /* capped at 128 */
	        {addr_of("2001:db8::2"), addr_of("2001:db8::3"), 200, 0},
	        {addr_of("2001:db8::2"), addr_of("2001:db8::3"), 126, 1},
	        {addr_of("ffff::"), addr_of("::"), 0, 1},
	        /* Bit by bit within a byte, most significant first. */
	        {addr_of("2001:db8:8000::"), addr_of("2001:db8:ffff::"), 33, 1},
	        {addr_of("2001:db8::"), addr_of("2001:db8:ffff::"), 33, 0},
	        {addr_of("2001:db8:fe00::"), addr_of("2001:db8:ff00::"), 39, 1},
	        {addr_of("2001:db8:fe00::"), addr_of("2001:db8:ff00::"), 40, 0},
	        {addr_of("2001:db8::"), addr_of("2001:db9::"), 31, 1},
	        {addr_of("2001:db8::"), addr_of("2001:db9::"), 32, 0},
	        {addr_of("2001:db8::"), addr_of("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"), 32, 1},
	        {addr_of("10.11.12.13"), addr_of("10.11.12.0"), 24, 1},
	        {addr_of("10.11.12.13"), addr_of("10.11.12.13"), 30, 1}, /* within_mask: 0 */
	        {addr_of("10.11.13.13"), addr_of("10.11.12.0"), 24, 0},
	        {addr_of("10.11.13.13"), addr_of("10.11.12.0"), 23, 1},
	        {addr_of("10.11.12.13"), addr_of("10.11.12.12"), 33, 0}, /* capped at 32 */
	        /* A /64 compares its 8 bytes; the bytes beyond len never count. */
	        {addr_of("2001:db8::1", 8), addr_of("2001:db8::2", 8), 128, 1},
	        {addr_of("2001:db8:0:1::", 8), addr_of("2001:db8::", 8), 64, 0},
	        {addr_of("2001:db8:0:1::", 8), addr_of("2001:db8::", 8), 63, 1},
	        {addr_len(0), addr_len(0), 0, 1},
	        {addr_len(0), addr_len(0), 128, 1},
	        /* Lengths differ. */
	        {addr_of("10.11.12.13"), addr_of("a0b:c0d::"), 0, 0},
	        {addr_of("2001:db8::", 8), addr_of("2001:db8::"), 0, 0},
	        {addr_len(0), addr_of("10.11.12.13"), 0, 0},
	};

	for (const auto &c : cases) {
		// The length is printed beside the text because a /64 and a full address can read the
		// same.
		SCOPED_TRACE(testing::Message()
		             << in46a_ntoa(&c.addr) << " (len " << int(c.addr.len) << ") against "
		             << c.prefixlen << " bits");
		EXPECT_EQ(in46a_within_prefix(&c.addr, &c.net, c.prefixlen), c.within);
		// The swapped call must agree because neither side is masked. in46a_within_mask has no
		// such symmetry, as its own table shows.
		EXPECT_EQ(in46a_within_prefix(&c.net, &c.addr, c.prefixlen), c.within);
	}
}

TEST(In46aNetmasklen, Table)
{
	const struct {
		const char *mask;
		unsigned int bits;
	} cases[] = {
	        {"255.255.255.255", 32},
	        {"255.255.255.0", 24},
	        {"255.255.240.0", 20},
	        {"254.0.0.0", 7},
	        {"0.0.0.0", 0},
	        {"255.0.255.0", 16}, /* each byte's leading ones, summed */
	        {"128.255.0.0", 9},
	        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
	        {"ffff:ffff:ffff:ffff:ffff:ffff:ff00::", 104},
	        {"ffff:ffff:ffff:ffff:ffff:ffff:fe00::", 103},
	        {"::", 0},
	        {"ff00:ff00::", 16},
	        {"::ffff", 16},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.mask);
		const in46_addr mask = addr_of(c.mask);
		// Taken before the call to show that counting the bits leaves the mask unchanged.
		const in46_addr copy = mask;
		EXPECT_EQ(in46a_netmasklen(&mask), c.bits);
		EXPECT_EQ(memcmp(&mask, &copy, sizeof(mask)), 0);
	}
}

/* Lengths an operation does not take are programming errors: the process ends. */
class In46aDeathTest : public ThreadsafeDeathTest
{
};

// A regular expression for the message on standard error. The asserted expression is the constant
// 0, and the line number is left open so that edits to in46_addr.cpp do not break the test.
const char assert_zero[] = "Assert failed 0 in46_addr\\.cpp:[0-9]+";

TEST_F(In46aDeathTest, UnsupportedLengths)
{
	// 0 and 8 are valid lengths that only some operations take, 5 fits no kind of address, and 17
	// and 255 lie just above and far above the 16 bytes an address can hold.
	const in46_addr len0 = addr_len(0), len5 = addr_len(5), len8 = addr_len(8),
	                len16 = addr_len(16), len17 = addr_len(17), len255 = addr_len(255);
	sockaddr_storage ss;
	char buf[256];
	// The calls are wrapped in lambdas so that they run only inside EXPECT_DEATH; made while the
	// table is built, they would end the test program itself. The rows with 0 bits show that the
	// length is checked even when no bit would be compared.
	const struct {
		const char *what;
		std::function<void()> call;
	} cases[] = {
	        {"to_af len 0", [&] { (void)in46a_to_af(&len0); }},
	        {"to_af len 5", [&] { (void)in46a_to_af(&len5); }},
	        {"to_sas len 8", [&] { (void)in46a_to_sas(&ss, &len8); }},
	        {"to_sas len 0", [&] { (void)in46a_to_sas(&ss, &len0); }},
	        {"ntop len 5", [&] { (void)in46a_ntop(&len5, buf, sizeof(buf)); }},
	        {"within_mask len 8", [&] { (void)in46a_within_mask(&len8, &len8, 64); }},
	        {"within_mask len 0", [&] { (void)in46a_within_mask(&len0, &len0, 0); }},
	        {"within_prefix len 5", [&] { (void)in46a_within_prefix(&len5, &len5, 0); }},
	        {"netmasklen len 8", [&] { (void)in46a_netmasklen(&len8); }},
	        {"netmasklen len 0", [&] { (void)in46a_netmasklen(&len0); }},
	        /* Above 16 a compare would read past the address, whichever side it is on. */
	        {"equal len 17", [&] { (void)in46a_equal(&len17, &len17); }},
	        {"equal len 255 first", [&] { (void)in46a_equal(&len255, &len16); }},
	        {"equal len 255 second", [&] { (void)in46a_equal(&len16, &len255); }},
	        {"prefix_equal len 17 both", [&] { (void)in46a_prefix_equal(&len17, &len17); }},
	        {"prefix_equal len 255 first", [&] { (void)in46a_prefix_equal(&len255, &len16); }},
	        {"prefix_equal len 255 second", [&] { (void)in46a_prefix_equal(&len16, &len255); }},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The call runs in a child process, so the loop carries on after each death. The expected
		// message is the same for all rows, and only the trace tells which call failed to end the
		// process.
		EXPECT_DEATH(c.call(), assert_zero);
	}
}

} // namespace
