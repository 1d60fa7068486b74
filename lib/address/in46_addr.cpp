// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include <gwcore/in46_addr.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include <velacore/utils.h>

#include "gw_bytes.h"

extern "C" int in46a_to_af(const struct in46_addr *in)
{
	switch (in->len) {
	case 4:
		return AF_INET;
	case 8:
	case 16:
		return AF_INET6;
	default:
		VELA_ASSERT(0);
	}
}

extern "C" int in46a_to_sas(struct sockaddr_storage *out, const struct in46_addr *in)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)out;
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)out;

	switch (in->len) {
	case 4:
		sin->sin_family = AF_INET;
		sin->sin_addr = in->v4;
		break;
	case 16:
		sin6->sin6_family = AF_INET6;
		sin6->sin6_addr = in->v6;
		break;
	default:
		VELA_ASSERT(0);
	}
	return 0;
}

static const char undefined_text[] = "UNDEFINED";

extern "C" const char *in46a_ntop(const struct in46_addr *in, char *dst, socklen_t dstlen)
{
	if (!in || in->len == 0) {
		/* Too short for the text: fail rather than hand back a cut-off word. */
		if (dstlen < sizeof(undefined_text)) {
			if (dstlen > 0)
				dst[0] = '\0';
			return nullptr;
		}
		strncpy(dst, undefined_text, dstlen);
		return dst;
	}
	/* inet_ntop formats into its own buffer and copies only a text that fits. */
	return inet_ntop(in46a_to_af(in), &in->v6, dst, dstlen);
}

extern "C" const char *in46a_ntoa(const struct in46_addr *in46)
{
	static char addrstr_buf[256];

	in46a_ntop(in46, addrstr_buf, sizeof(addrstr_buf));
	return addrstr_buf;
}

extern "C" const char *in46p_ntoa(const struct in46_prefix *in46p)
{
	static char addrstr_buf[256];

	/* An address text is at most 45 characters, so "/255" always fits too. */
	if (snprintf(addrstr_buf, sizeof(addrstr_buf), "%s/%u", in46a_ntoa(&in46p->addr),
	             (unsigned int)in46p->prefixlen) < 0)
		addrstr_buf[0] = '\0';
	return addrstr_buf;
}

/* A length above the union's 16 bytes would read past the address. */
static void check_len(const struct in46_addr *a)
{
	if (a->len > sizeof(a->v6))
		VELA_ASSERT(0);
}

extern "C" int in46a_equal(const struct in46_addr *a, const struct in46_addr *b)
{
	check_len(a);
	check_len(b);
	return a->len == b->len && memcmp(&a->v6, &b->v6, a->len) == 0;
}

extern "C" int in46a_prefix_equal(const struct in46_addr *a, const struct in46_addr *b)
{
	check_len(a);
	check_len(b);
	unsigned int len = a->len < b->len ? a->len : b->len;

	return memcmp(&a->v6, &b->v6, len) == 0;
}

/* The first prefixlen bits set, in network order; prefixlen is clamped to 0..128. */
static void create_ipv6_netmask(struct in6_addr *netmask, int prefixlen)
{
	int word = 0;

	memset(netmask, 0, sizeof(*netmask));
	if (prefixlen < 0)
		prefixlen = 0;
	else if (prefixlen > 128)
		prefixlen = 128;

	while (prefixlen > 32) {
		gw_store_word(&netmask->s6_addr[4 * word++], 0xffffffff);
		prefixlen -= 32;
	}
	if (prefixlen != 0)
		gw_store_word(&netmask->s6_addr[4 * word], htonl(0xFFFFFFFF << (32 - prefixlen)));
}

/* Only the network is masked: an address with host bits set is not within. */
static bool ipv6_within_mask(const struct in6_addr *addr, const struct in6_addr *net,
                             const struct in6_addr *mask)
{
	struct in6_addr masked;

	for (int i = 0; i < 4; i++)
		gw_store_word(&masked.s6_addr[4 * i], gw_load_word(&net->s6_addr[4 * i]) &
		                                              gw_load_word(&mask->s6_addr[4 * i]));
	return memcmp(addr, &masked, sizeof(masked)) == 0;
}

extern "C" int in46a_within_mask(const struct in46_addr *addr, const struct in46_addr *net,
                                 size_t prefixlen)
{
	uint32_t netmask;
	struct in6_addr netmask6;

	if (addr->len != net->len)
		return 0;

	switch (addr->len) {
	case 4:
		if (prefixlen >= 32)
			netmask = 0xffffffff;
		else if (prefixlen == 0)
			netmask = 0;
		else
			netmask = 0xffffffff << (32 - prefixlen);
		return (addr->v4.s_addr & htonl(netmask)) == net->v4.s_addr;
	case 16:
		create_ipv6_netmask(&netmask6, prefixlen > 128 ? 128 : (int)prefixlen);
		return ipv6_within_mask(&addr->v6, &net->v6, &netmask6);
	default:
		VELA_ASSERT(0);
	}
}

extern "C" int in46a_within_prefix(const struct in46_addr *addr, const struct in46_addr *net,
                                   size_t prefixlen)
{
	size_t bits;
	size_t whole;
	unsigned int rest;

	if (addr->len != net->len)
		return 0;
	switch (addr->len) {
	case 0:
	case 4:
	case 8:
	case 16:
		break;
	default:
		VELA_ASSERT(0);
	}
	bits = 8 * (size_t)addr->len;
	if (prefixlen < bits)
		bits = prefixlen;
	whole = bits / 8;
	rest = (unsigned int)(bits % 8);
	if (memcmp(&addr->v6, &net->v6, whole) != 0)
		return 0;
	if (rest == 0)
		return 1;
	/* The partial byte: its top rest bits, network order being most significant first. */
	return ((addr->v6.s6_addr[whole] ^ net->v6.s6_addr[whole]) & (0xff00u >> rest)) == 0;
}

/* Leading one bits of each byte, summed over n bytes. */
static unsigned int leading_ones_sum(const uint8_t *bytes, size_t n)
{
	unsigned int count = 0;

	for (size_t i = 0; i < n; i++) {
		uint8_t b = bytes[i];

		while (b & 0x80) {
			count++;
			b = (uint8_t)(b << 1);
		}
	}
	return count;
}

static unsigned int ipv4_netmasklen(const struct in_addr *netmask)
{
	return leading_ones_sum((const uint8_t *)&netmask->s_addr, sizeof(netmask->s_addr));
}

static unsigned int ipv6_netmasklen(const struct in6_addr *netmask)
{
	return leading_ones_sum(netmask->s6_addr, sizeof(netmask->s6_addr));
}

extern "C" unsigned int in46a_netmasklen(const struct in46_addr *netmask)
{
	switch (netmask->len) {
	case 4:
		return ipv4_netmasklen(&netmask->v4);
	case 16:
		return ipv6_netmasklen(&netmask->v6);
	default:
		VELA_ASSERT(0);
	}
}

extern "C" int in46a_to_eua(const struct in46_addr *src, unsigned int size, struct eua_value *eua)
{
	const struct in46_addr *a4, *a6;

	if (size == 1) {
		switch (src->len) {
		case 4:
			eua->l = 6;
			eua->v[0] = PDP_EUA_ORG_IETF;
			eua->v[1] = PDP_EUA_TYPE_v4;
			memcpy(&eua->v[2], &src->v4, 4);
			break;
		case 8:
		case 16:
			/* a /64 travels as the whole 16-byte field */
			eua->l = 18;
			eua->v[0] = PDP_EUA_ORG_IETF;
			eua->v[1] = PDP_EUA_TYPE_v6;
			memcpy(&eua->v[2], &src->v6, 16);
			break;
		default:
			VELA_ASSERT(0);
		}
		return 0;
	}

	/* A pair must be one IPv4 and one IPv6 address, in either order. */
	if (src[0].len == 4 && gw_is_v6_len(src[1].len)) {
		a4 = &src[0];
		a6 = &src[1];
	} else if (gw_is_v6_len(src[0].len) && src[1].len == 4) {
		a4 = &src[1];
		a6 = &src[0];
	} else {
		return -1;
	}
	eua->l = 22;
	eua->v[0] = PDP_EUA_ORG_IETF;
	eua->v[1] = PDP_EUA_TYPE_v4v6;
	memcpy(&eua->v[2], &a4->v4, 4);
	memcpy(&eua->v[6], &a6->v6, 16);
	return 0;
}

static void set_v4(struct in46_addr *dst, const uint8_t *bytes)
{
	dst->len = 4;
	if (bytes)
		memcpy(&dst->v4, bytes, 4);
	else
		memset(&dst->v4, 0, 4);
}

static void set_v6(struct in46_addr *dst, const uint8_t *bytes)
{
	dst->len = 16;
	if (bytes)
		memcpy(&dst->v6, bytes, 16);
	else
		memset(&dst->v6, 0, 16);
}

extern "C" int in46a_from_eua(const struct eua_value *eua, struct in46_addr *dst)
{
	const uint8_t *v = eua->v;

	/* No PDP type at all: treat as an IPv4 request without an address. */
	if (eua->l < 2) {
		set_v4(&dst[0], nullptr);
		return 1;
	}
	if (v[0] != PDP_EUA_ORG_IETF)
		return -1;

	switch (v[1]) {
	case PDP_EUA_TYPE_v4:
		set_v4(&dst[0], eua->l >= 6 ? &v[2] : nullptr);
		return 1;
	case PDP_EUA_TYPE_v6:
		set_v6(&dst[0], eua->l >= 18 ? &v[2] : nullptr);
		return 1;
	case PDP_EUA_TYPE_v4v6:
		switch (eua->l) {
		case 2:
			set_v4(&dst[0], nullptr);
			set_v6(&dst[1], nullptr);
			break;
		case 6:
			set_v4(&dst[0], &v[2]);
			set_v6(&dst[1], nullptr);
			break;
		case 18:
			set_v4(&dst[0], nullptr);
			set_v6(&dst[1], &v[2]);
			break;
		case 22:
			set_v4(&dst[0], &v[2]);
			set_v6(&dst[1], &v[6]);
			break;
		default:
			return -1;
		}
		return 2;
	default:
		return -1;
	}
}

extern "C" int in46a_from_gsna(const struct gsna_value *in, struct in46_addr *dst)
{
	/* The length comes from the peer: refuse what does not fit instead of aborting. */
	if (in->l > sizeof(dst->v6))
		return -1;
	dst->len = (uint8_t)in->l;
	memcpy(&dst->v6, in->v, in->l);
	return 0;
}
