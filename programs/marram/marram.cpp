// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * marram: checks of the address module against fixed inputs.
 *
 * Without argument (or with any first argument other than exactly "-v6") the
 * IPv4 checks run; with "-v6" the IPv6 checks, which also cover the End User
 * Address codecs for IPv6 and IPv4v6. The first failing check ends the
 * process through VELA_ASSERT, after everything printed so far has been
 * flushed; a run in which every check holds prints a fixed text and exits 0.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <velacore/core/bit32gen.h>
#include <velacore/utils.h>

#include <gwcore/startup.h>
#include <gwcore/in46_addr.h>

/* Static storage zero-fills the union bytes beyond v4. */
static const struct in46_addr g_ia4 = {
        .len = 4,
        .v4 = {.s_addr = htonl(0x0a0b0c0d)},
};

// The sixteen bytes all differ, so a shifted, swapped or truncated copy cannot compare equal. As
// text they read 102:304:506:708:90a:b0c:d0e:f10.
static const struct in46_addr g_ia6 = {
        .len = 16,
        .v6 = {{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
                 0x0f, 0x10}}},
};

/* The whole line is printed before the caller checks the result. */
static int log_in46a_within_mask(const struct in46_addr *addr, const struct in46_addr *net,
                                 size_t prefixlen)
{
	int rc;

	/* in46a_ntoa() reuses one buffer: print each text before the next conversion. */
	printf("in46a_within_mask(%s, ", in46a_ntoa(addr));
	// %lu needs an unsigned long, and size_t is not that type on every platform, hence the cast.
	printf("%s, %lu) = ", in46a_ntoa(net), (unsigned long)prefixlen);
	rc = in46a_within_mask(addr, net, prefixlen);
	printf("%d\n", rc);
	// Handed back unchanged, so that a caller can assert either the result or its negation.
	return rc;
}

static void test_in46a_to_af(void)
{
	printf("Testing in46a_to_af() with IPv4 addresses\n");
	VELA_ASSERT(in46a_to_af(&g_ia4) == AF_INET);
}

static void test_in46a_to_sas(void)
{
	struct sockaddr_storage ss;
	// sin looks at the same storage as ss, which is large and aligned enough for the address
	// structure of either family.
	struct sockaddr_in *sin = (struct sockaddr_in *)&ss;

	printf("Testing in46a_to_sas() with IPv4 addresses\n");
	memset(&ss, 0, sizeof(ss));
	VELA_ASSERT(in46a_to_sas(&ss, &g_ia4) == 0);
	VELA_ASSERT(sin->sin_family == AF_INET);
	// Both sides hold the address in network byte order, so they compare without conversion.
	VELA_ASSERT(sin->sin_addr.s_addr == g_ia4.v4.s_addr);
}

// Covers the two inputs that have no address to print, a null pointer and a length of 0, and then
// an ordinary IPv4 address. The first two must give the text "UNDEFINED" and not a null result.
static void test_in46a_ntop(void)
{
	struct in46_addr ia;
	char buf[256];
	const char *res;

	printf("Testing in46a_ntop() with IPv4 addresses\n");

	res = in46a_ntop(NULL, buf, sizeof(buf));
	VELA_ASSERT(res && !strcmp(res, "UNDEFINED"));
	printf("res = %s\n", res);

	// Only len is set here: the address bytes are still uninitialised, so the text has to follow
	// from the length alone.
	ia.len = 0;
	res = in46a_ntop(&ia, buf, sizeof(buf));
	printf("res = %s\n", res);
	VELA_ASSERT(res && !strcmp(res, "UNDEFINED"));

	ia.len = 4;
	ia.v4.s_addr = htonl(0x01020304);
	res = in46a_ntop(&ia, buf, sizeof(buf));
	VELA_ASSERT(res && !strcmp(res, "1.2.3.4"));
	printf("res = %s\n", res);
}

static void test_in46p_ntoa(void)
{
	struct in46_prefix pfx;

	memset(&pfx, 0, sizeof(pfx));
	pfx.addr.len = 4;
	pfx.addr.v4.s_addr = htonl(0x10203000);
	pfx.prefixlen = 24;
	printf("in46p_ntoa() returns %s\n", in46p_ntoa(&pfx));
}

static void test_in46a_equal(void)
{
	struct in46_addr b;

	printf("Testing in46a_equal() with IPv4 addresses\n");
	/* Bytes beyond len differ from g_ia4's zeros and must not count. */
	memset(&b, 0xff, sizeof(b));
	b.len = 4;
	b.v4.s_addr = htonl(0x0a0b0c0d);
	// Equal although b carries 0xff after its four address bytes: the comparison has to stop at
	// len.
	VELA_ASSERT(in46a_equal(&g_ia4, &b));
}

// Moves one address and one network through prefix lengths 32, 30 and 13, then repeats 32 and 30
// with the next higher address. The steps build on each other, because mask is narrowed in place
// and addr is incremented, so reordering them changes the values under test.
static void test_in46a_within_mask(void)
{
	struct in46_addr addr, mask;

	printf("Testing in46a_within_mask() with IPv4 addresses\n");

	memset(&addr, 0, sizeof(addr));
	addr.len = 4;
	addr.v4.s_addr = htonl(0x0a0b0c0d);
	memset(&mask, 0, sizeof(mask));
	mask.len = 4;
	mask.v4.s_addr = htonl(0x0a0b0c0d);
	VELA_ASSERT(log_in46a_within_mask(&addr, &mask, 32));

	mask.v4.s_addr = htonl(ntohl(mask.v4.s_addr) & ~3u);
	VELA_ASSERT(log_in46a_within_mask(&addr, &mask, 30));

	mask.v4.s_addr = htonl(ntohl(mask.v4.s_addr) & 0xfff80000u);
	VELA_ASSERT(log_in46a_within_mask(&addr, &mask, 13));

	addr.v4.s_addr = htonl(ntohl(addr.v4.s_addr) + 1);
	memset(&mask, 0, sizeof(mask));
	mask.len = 4;
	mask.v4.s_addr = htonl(0x0a0b0c0d);
	VELA_ASSERT(!log_in46a_within_mask(&addr, &mask, 32));

	mask.v4.s_addr = htonl(ntohl(mask.v4.s_addr) & ~3u);
	VELA_ASSERT(log_in46a_within_mask(&addr, &mask, 30));
}

// An encoded IPv4 value is two header bytes, organisation and PDP type, followed by the four
// address bytes at v[2..5].
static void test_in46a_to_eua(void)
{
	struct eua_value eua;

	printf("testing in46a_to_eua() with IPv4 addresses\n");
	VELA_ASSERT(in46a_to_eua(&g_ia4, 1, &eua) == 0);
	VELA_ASSERT(eua.v[0] == PDP_EUA_ORG_IETF);
	VELA_ASSERT(eua.v[1] == PDP_EUA_TYPE_v4);
	// s_addr keeps network order in memory, so on a little-endian host a little-endian load of the
	// same four bytes yields the same integer.
	VELA_ASSERT(vela_load32le(&eua.v[2]) == g_ia4.v4.s_addr);
}

static void test_in46a_from_eua(void)
{
	static const uint8_t v4_unspec[] = {PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v4};
	static const uint8_t v4_spec[] = {
	        PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v4, 0x01, 0x02, 0x03, 0x04};
	struct eua_value eua;
	struct in46_addr ia[2];

	// Zeroing also sets l to 0, which the first check below relies on.
	memset(&eua, 0, sizeof(eua));
	printf("Testing in46a_from_eua() with IPv4 addresses\n");

	/* No PDP type at all */
	VELA_ASSERT(in46a_from_eua(&eua, ia) == 1);
	VELA_ASSERT(ia[0].len == 4);
	VELA_ASSERT(ia[0].v4.s_addr == 0);

	/* Unknown organisation */
	eua.v[0] = 0x23;
	eua.v[1] = PDP_EUA_TYPE_v4;
	// Six is the full length of an IPv4 value (2 + 4), so the refusal can only come from the
	// organisation and not from a short value.
	eua.l = 6;
	VELA_ASSERT(in46a_from_eua(&eua, ia) < 0);

	/* Unknown PDP type number */
	eua.v[0] = PDP_EUA_ORG_IETF;
	eua.v[1] = 0x23;
	eua.l = 6;
	VELA_ASSERT(in46a_from_eua(&eua, ia) < 0);

	// Header only: with l at 2 there is no room for an address, so the result is the unspecified
	// one.
	memcpy(eua.v, v4_unspec, sizeof(v4_unspec));
	eua.l = sizeof(v4_unspec);
	VELA_ASSERT(in46a_from_eua(&eua, ia) == 1);
	VELA_ASSERT(ia[0].len == 4);
	VELA_ASSERT(ia[0].v4.s_addr == 0);

	memcpy(eua.v, v4_spec, sizeof(v4_spec));
	eua.l = sizeof(v4_spec);
	VELA_ASSERT(in46a_from_eua(&eua, ia) == 1);
	VELA_ASSERT(ia[0].len == 4);
	VELA_ASSERT(ia[0].v4.s_addr == htonl(0x01020304));
}

// The length is the count of leading one bits. The masks cover both ends, 32 and 0, a byte
// boundary at 24, and two lengths that end inside a byte.
static void test_in46a_netmasklen(void)
{
	struct in46_addr netmask;
	int len;

	printf("Testing in46a_netmasklen() with IPv4 addresses\n");
	memset(&netmask, 0, sizeof(netmask));
	netmask.len = 4;

	netmask.v4.s_addr = htonl(0xffffffff);
	len = in46a_netmasklen(&netmask);
	VELA_ASSERT(len == 32);

	netmask.v4.s_addr = htonl(0xffffff00);
	len = in46a_netmasklen(&netmask);
	VELA_ASSERT(len == 24);

	// Two full bytes and the upper half of the third: 8 + 8 + 4 = 20.
	netmask.v4.s_addr = htonl(0xfffff000);
	len = in46a_netmasklen(&netmask);
	VELA_ASSERT(len == 20);

	// 0xfe has seven ones, so the count ends within the first byte.
	netmask.v4.s_addr = htonl(0xfe000000);
	len = in46a_netmasklen(&netmask);
	VELA_ASSERT(len == 7);

	netmask.v4.s_addr = htonl(0x00000000);
	len = in46a_netmasklen(&netmask);
	VELA_ASSERT(len == 0);
}

static void test_in46a_to_af_v6(void)
{
	struct in46_addr ia;

	printf("Testing in46a_to_af() with IPv6 addresses\n");
	VELA_ASSERT(in46a_to_af(&g_ia6) == AF_INET6);

	// A length of 8 stands for a /64 and belongs to the IPv6 family too. The address bytes are
	// left unset, so the answer must depend on len alone.
	ia.len = 8;
	VELA_ASSERT(in46a_to_af(&ia) == AF_INET6);
}

static void test_in46a_to_sas_v6(void)
{
	struct sockaddr_storage ss;
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&ss;

	printf("Testing in46a_to_sas() with IPv6 addresses\n");
	memset(&ss, 0, sizeof(ss));
	VELA_ASSERT(in46a_to_sas(&ss, &g_ia6) == 0);
	VELA_ASSERT(sin6->sin6_family == AF_INET6);
	// All 16 address bytes must arrive in the same order.
	VELA_ASSERT(!memcmp(&sin6->sin6_addr, &g_ia6.v6, sizeof(sin6->sin6_addr)));
}

static void test_in46a_ntop_v6(void)
{
	char buf[256];
	const char *res;

	printf("Testing in46a_ntop() with IPv6 addresses\n");
	res = in46a_ntop(&g_ia6, buf, sizeof(buf));
	// Leading zeros are dropped in each group, so 0x0102 prints as 102. No group is zero, so no
	// "::" appears.
	VELA_ASSERT(res && !strcmp(res, "102:304:506:708:90a:b0c:d0e:f10"));
	printf("res = %s\n", res);
}

static void test_in46a_equal_v6(void)
{
	struct in46_addr b;

	printf("Testing in46a_equal() with IPv6 addresses\n");
	memset(&b, 0xff, sizeof(b));
	b.len = 16;
	// This overwrites the whole 16-byte address, so unlike in the IPv4 test no fill is left inside
	// it.
	memcpy(&b.v6, &g_ia6.v6, sizeof(b.v6));
	VELA_ASSERT(in46a_equal(&g_ia6, &b));
}

// Encodes the same sixteen bytes twice, once with length 16 and once with length 8, and expects
// the same wire form from both.
static void test_in46a_to_eua_v6(void)
{
	struct in46_addr ia_v6_8;
	struct eua_value eua;

	memset(&ia_v6_8, 0, sizeof(ia_v6_8));
	ia_v6_8.len = 8;
	// The lower eight bytes are copied as well, although len is 8. They are not zero, so the last
	// comparison shows that they are sent as they stand.
	memcpy(&ia_v6_8.v6, &g_ia6.v6, sizeof(ia_v6_8.v6));

	printf("Testing in46a_to_eua() with IPv6 addresses\n");
	VELA_ASSERT(in46a_to_eua(&g_ia6, 1, &eua) == 0);
	VELA_ASSERT(eua.v[0] == PDP_EUA_ORG_IETF);
	VELA_ASSERT(eua.v[1] == PDP_EUA_TYPE_v6);
	VELA_ASSERT(!memcmp(&eua.v[2], &g_ia6.v6, 16));

	/* A /64 travels as the whole 16-byte field. */
	VELA_ASSERT(in46a_to_eua(&ia_v6_8, 1, &eua) == 0);
	VELA_ASSERT(eua.v[0] == PDP_EUA_ORG_IETF);
	VELA_ASSERT(eua.v[1] == PDP_EUA_TYPE_v6);
	VELA_ASSERT(!memcmp(&eua.v[2], &ia_v6_8.v6, 16));
}

static void test_in46a_from_eua_v6(void)
{
	static const uint8_t v6_unspec[] = {PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v6};
	/* clang-format off */
	static const uint8_t v6_spec[] = {
		PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v6,
		0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
	};
	/* clang-format on */
	struct eua_value eua;
	struct in46_addr ia[2];

	memset(&eua, 0, sizeof(eua));
	printf("Testing in46a_from_eua() with IPv6 addresses\n");

	// With the header alone, the decoder reports one IPv6 address of full length, "::".
	memcpy(eua.v, v6_unspec, sizeof(v6_unspec));
	eua.l = sizeof(v6_unspec);
	VELA_ASSERT(in46a_from_eua(&eua, ia) == 1);
	VELA_ASSERT(ia[0].len == 16);
	VELA_ASSERT(IN6_IS_ADDR_UNSPECIFIED(&ia[0].v6));

	memcpy(eua.v, v6_spec, sizeof(v6_spec));
	eua.l = sizeof(v6_spec);
	VELA_ASSERT(in46a_from_eua(&eua, ia) == 1);
	VELA_ASSERT(ia[0].len == 16);
	/* The assertion prints this text as written: keep its spacing. */
	/* clang-format off */
	VELA_ASSERT(!memcmp(&ia[0].v6, v6_spec+2, ia[0].len));
	/* clang-format on */
}

// A pair is encoded as header, IPv4 address, IPv6 address, whatever its order in the array.
static void test_in46a_to_eua_v4v6(void)
{
	struct in46_addr ia_v4v6[2];
	struct eua_value eua;

	/* IPv6 first: the encoder must pick the IPv4 part by its length. */
	memset(ia_v4v6, 0, sizeof(ia_v4v6));
	ia_v4v6[0].len = 16;
	memcpy(&ia_v4v6[0].v6, &g_ia6.v6, sizeof(ia_v4v6[0].v6));
	ia_v4v6[1].len = 4;
	// The same address as g_ia4, which the check on v[2] compares against.
	ia_v4v6[1].v4.s_addr = htonl(0x0a0b0c0d);

	printf("Testing in46a_to_eua() with IPv4v6 addresses\n");
	VELA_ASSERT(in46a_to_eua(ia_v4v6, 2, &eua) == 0);
	VELA_ASSERT(eua.v[0] == PDP_EUA_ORG_IETF);
	VELA_ASSERT(eua.v[1] == PDP_EUA_TYPE_v4v6);
	VELA_ASSERT(vela_load32le(&eua.v[2]) == g_ia4.v4.s_addr);
	// The IPv6 part follows the four IPv4 bytes: 2 + 4 = 6.
	VELA_ASSERT(!memcmp(&eua.v[6], &g_ia6.v6, 16));
}

// Nothing in the value says which addresses are present, so the decoder must tell from the length:
// 2 for neither, 6 for IPv4 only, 18 for IPv6 only, 22 for both. In each case it returns 2, with
// IPv4 in ia[0] and IPv6 in ia[1], and an absent address comes back unspecified.
static void test_in46a_from_eua_v4v6(void)
{
	/* clang-format off */
	static const uint8_t v4_unspec_v6_unspec[] = {PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v4v6};
	static const uint8_t v4_spec_v6_unspec[] = {
		PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v4v6,
		0x01, 0x02, 0x03, 0x04,
	};
	static const uint8_t v4_unspec_v6_spec[] = {
		PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v4v6,
		0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
	};
	static const uint8_t v4_spec_v6_spec[] = {
		PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v4v6,
		0x01, 0x02, 0x03, 0x04,
		0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
	};
	/* clang-format on */
	struct eua_value eua;
	struct in46_addr ia[2];

	memset(&eua, 0, sizeof(eua));
	printf("Testing in46a_from_eua() with IPv4v6 addresses\n");

	memcpy(eua.v, v4_unspec_v6_unspec, sizeof(v4_unspec_v6_unspec));
	eua.l = sizeof(v4_unspec_v6_unspec);
	VELA_ASSERT(in46a_from_eua(&eua, ia) == 2);
	VELA_ASSERT(ia[0].len == 4);
	VELA_ASSERT(ia[1].len == 16);
	VELA_ASSERT(ia[0].v4.s_addr == 0);
	VELA_ASSERT(IN6_IS_ADDR_UNSPECIFIED(&ia[1].v6));

	memcpy(eua.v, v4_spec_v6_unspec, sizeof(v4_spec_v6_unspec));
	eua.l = sizeof(v4_spec_v6_unspec);
	VELA_ASSERT(in46a_from_eua(&eua, ia) == 2);
	VELA_ASSERT(ia[0].len == 4);
	VELA_ASSERT(ia[1].len == 16);
	VELA_ASSERT(ia[0].v4.s_addr == htonl(0x01020304));
	VELA_ASSERT(IN6_IS_ADDR_UNSPECIFIED(&ia[1].v6));

	/* IPv6 only: the address starts right after the PDP type. */
	memcpy(eua.v, v4_unspec_v6_spec, sizeof(v4_unspec_v6_spec));
	eua.l = sizeof(v4_unspec_v6_spec);
	VELA_ASSERT(in46a_from_eua(&eua, ia) == 2);
	VELA_ASSERT(ia[0].len == 4);
	VELA_ASSERT(ia[1].len == 16);
	VELA_ASSERT(ia[0].v4.s_addr == 0);
	/* The assertion prints this text as written: keep its spacing. */
	/* clang-format off */
	VELA_ASSERT(!memcmp(&ia[1].v6, v4_unspec_v6_spec+2, ia[1].len));
	/* clang-format on */

	memcpy(eua.v, v4_spec_v6_spec, sizeof(v4_spec_v6_spec));
	// 2 + 4 + 16 = 22 bytes, so the IPv6 address starts at offset 6 and no longer at 2.
	eua.l = sizeof(v4_spec_v6_spec);
	VELA_ASSERT(in46a_from_eua(&eua, ia) == 2);
	VELA_ASSERT(ia[0].len == 4);
	VELA_ASSERT(ia[1].len == 16);
	VELA_ASSERT(ia[0].v4.s_addr == htonl(0x01020304));
	/* The assertion prints this text as written: keep its spacing. */
	/* clang-format off */
	VELA_ASSERT(!memcmp(&ia[1].v6, v4_spec_v6_spec+6, ia[1].len));
	/* clang-format on */
}

// The mask is cleared before each case, because a longer run of ones left from the previous case
// would change the count.
static void test_in46a_netmasklen_v6(void)
{
	struct in46_addr netmask;
	int len;

	printf("Testing in46a_netmasklen() with IPv6 addresses\n");

	memset(&netmask, 0, sizeof(netmask));
	netmask.len = 16;
	memset(&netmask.v6, 0xff, 16);
	len = in46a_netmasklen(&netmask);
	VELA_ASSERT(len == 128);

	memset(&netmask, 0, sizeof(netmask));
	netmask.len = 16;
	// Thirteen full bytes: 13 * 8 = 104.
	memset(&netmask.v6, 0xff, 13);
	len = in46a_netmasklen(&netmask);
	VELA_ASSERT(len == 104);

	memset(&netmask, 0, sizeof(netmask));
	netmask.len = 16;
	memset(&netmask.v6, 0xff, 12);
	// Twelve full bytes and seven bits of the next: 12 * 8 + 7 = 103.
	netmask.v6.s6_addr[12] = 0xfe;
	len = in46a_netmasklen(&netmask);
	VELA_ASSERT(len == 103);

	memset(&netmask, 0, sizeof(netmask));
	netmask.len = 16;
	len = in46a_netmasklen(&netmask);
	VELA_ASSERT(len == 0);
}

// One run covers one address family, so both need a run of their own. Tests are not registered
// anywhere else: a new one runs only once it is called in the branch for its family.
int main(int argc, char **argv)
{
	gw_startup(0);

	if (gw_wants_v6(argc, argv)) {
		test_in46a_to_af_v6();
		test_in46a_to_sas_v6();
		test_in46a_ntop_v6();
		test_in46a_equal_v6();
		test_in46a_to_eua_v6();
		test_in46a_from_eua_v6();
		test_in46a_to_eua_v4v6();
		test_in46a_from_eua_v4v6();
		test_in46a_netmasklen_v6();
	} else {
		test_in46a_to_af();
		test_in46a_to_sas();
		test_in46a_ntop();
		test_in46p_ntoa();
		test_in46a_equal();
		test_in46a_within_mask();
		test_in46a_to_eua();
		test_in46a_from_eua();
		test_in46a_netmasklen();
	}
	return 0;
}
