/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * in46_addr: one value type for an IPv4 address, an IPv6 address or an IPv6
 * /64 prefix, with conversions, comparisons, masks, and the codecs of the End
 * User Address and GSN Address information-element values (3GPP TS 29.060).
 *
 * Every operation is a function of its arguments, except in46a_ntoa() and
 * in46p_ntoa(), which return static buffers. An address length that an
 * operation does not take is a programming error and ends the process through
 * VELA_ASSERT with the condition text "0"; every operation takes none above
 * 16, the size of the address field, so no operation reads or writes past
 * it. The pointers given must not be NULL, except where a function says so
 * (in46a_ntop()'s address).
 */
#ifndef GW_IN46_ADDR_H
#define GW_IN46_ADDR_H

#include <stddef.h>
#include <stdint.h>

#include <netinet/in.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An IPv4 address, an IPv6 address or an IPv6 /64 prefix. Copy by assignment. */
struct in46_addr {
	uint8_t len; /* significant bytes: 0 none, 4 IPv4, 8 IPv6 /64 (first 8 of v6), 16 IPv6 */
	union {
		struct in_addr v4;  /* network byte order; the first 4 bytes of v6 */
		struct in6_addr v6; /* network byte order */
	};
};

/* An address with a prefix length. */
struct in46_prefix {
	struct in46_addr addr;
	uint8_t prefixlen; /* in bits; at most 8 * addr.len for a valid prefix */
};

/* PDP type organisation octet: spare bits set, organisation IETF. */
#define PDP_EUA_ORG_IETF 0xf1
/* PDP type numbers */
#define PDP_EUA_TYPE_v4   0x21
#define PDP_EUA_TYPE_v6   0x57
#define PDP_EUA_TYPE_v4v6 0x8d

/* End User Address value part: v[0] organisation, v[1] PDP type, v[2..] addresses. */
struct eua_value {
	uint32_t l;    /* valid bytes in v; the codecs use at most 22 */
	uint8_t v[68]; /* value bytes; those at and beyond l carry no meaning */
};

/* GSN Address value part: 4 bytes of IPv4 or 16 of IPv6, network byte order. */
struct gsna_value {
	uint32_t l;    /* valid bytes in v */
	uint8_t v[16]; /* address bytes */
};

/* AF_INET for length 4, AF_INET6 for lengths 8 and 16. */
int in46a_to_af(const struct in46_addr *in);

/*
 * Write the family and address of in (length 4 or 16) into out; port, flow
 * information and scope are left as the caller set them. Returns 0.
 */
int in46a_to_sas(struct sockaddr_storage *out, const struct in46_addr *in);

/*
 * Convert in to text in dst (dstlen bytes). With in NULL or of length 0 the
 * text is "UNDEFINED". A length-8 value is shown as the whole IPv6 address.
 * Returns dst, or NULL when the text does not fit: with no address dst then
 * holds the empty text (when dstlen > 0), never a cut-off "UNDEFINED"; for an
 * address dst is left as it was.
 */
const char *in46a_ntop(const struct in46_addr *in, char *dst, socklen_t dstlen);

/* in46a_ntop() into a static 256-byte buffer that the next call overwrites. */
const char *in46a_ntoa(const struct in46_addr *in46);

/*
 * "<address>/<prefixlen>" in a static 256-byte buffer that the next call
 * overwrites; it also overwrites the buffer of in46a_ntoa().
 */
const char *in46p_ntoa(const struct in46_prefix *in46p);

/* 1 when both lengths are equal and the first len bytes match, else 0. Lengths up to 16. */
int in46a_equal(const struct in46_addr *a, const struct in46_addr *b);

/* 1 when the bytes match over the shorter of the two lengths, else 0. Lengths up to 16. */
int in46a_prefix_equal(const struct in46_addr *a, const struct in46_addr *b);

/*
 * 1 when addr lies within net/prefixlen, else 0; 0 when the lengths differ.
 * IPv4 masks the address and compares it with the network as given; IPv6
 * masks the network and compares it with the address as given.
 */
int in46a_within_mask(const struct in46_addr *addr, const struct in46_addr *net, size_t prefixlen);

/*
 * 1 when addr and net have the same length and their first prefixlen bits
 * agree, else 0. Neither side is masked, so bits beyond the prefix play no
 * part on either side (unlike in46a_within_mask()); prefixlen is capped at
 * the address width, and 0 matches every address of the same length. Takes
 * lengths 0, 4, 8 and 16.
 */
int in46a_within_prefix(const struct in46_addr *addr, const struct in46_addr *net,
                        size_t prefixlen);

/* The number of mask bits: the sum over the bytes of each byte's leading ones. */
unsigned int in46a_netmasklen(const struct in46_addr *netmask);

/*
 * Encode size addresses (1, or a pair for any other size) of src into eua.
 * One address of length 4 gives PDP type IPv4, of length 8 or 16 IPv6 (the
 * whole 16 bytes of v6). A pair must be one IPv4 address and one IPv6 address
 * or /64, in either order, and gives IPv4v6.
 * Returns 0, or -1 for a pair that is not one of each (eua is then unchanged).
 */
int in46a_to_eua(const struct in46_addr *src, unsigned int size, struct eua_value *eua);

/*
 * Decode eua into dst, which must have room for two addresses.
 * Returns 1 (dst[0] written), 2 (dst[0] IPv4 and dst[1] IPv6 written) or -1
 * (bad organisation, PDP type or IPv4v6 length; dst unchanged). A value shorter
 * than 2 bytes, and a short IPv4 or IPv6 value, decode to the unspecified
 * address.
 */
int in46a_from_eua(const struct eua_value *eua, struct in46_addr *dst);

/*
 * Decode a GSN Address value: dst gets length l and the first l bytes of v.
 * Returns 0, or -1 when l is above 16 (dst unchanged).
 */
int in46a_from_gsna(const struct gsna_value *in, struct in46_addr *dst);

#ifdef __cplusplus
}
#endif

#endif /* GW_IN46_ADDR_H */
