/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Information elements of the GPRS tunnelling protocol: encoders that append
 * one element to a message buffer, and the lookup of the n-th decoded element
 * of a type.
 *
 * Wire layouts (every number of more than one byte most significant byte
 * first, whatever the host's byte order):
 *   TLV: type (1 byte), value length (2 bytes), value
 *   TV:  type (1 byte), value (fixed size, or the caller's length for tv0)
 *
 * Every encoder takes the buffer p of size bytes and a running length
 * *length: the number of bytes of the message already in p. The element is
 * written at offset *length, and *length grows by the element's size, so
 * consecutive calls build a message. An encoder never writes outside
 * p[0 .. size - 1]: when the element does not fit after *length (a negative
 * *length or size counts as nothing fitting), it returns 1 and leaves p and
 * *length unchanged. An element that ends exactly at size fits.
 */
#ifndef TESSEL_GTPIE_H
#define TESSEL_GTPIE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slots in an array of decoded elements. */
#define GTPIE_SIZE 256

/* Element types */
#define GTPIE_CAUSE     1
#define GTPIE_ENODEB_ID 212

/* The largest value that the 16-bit length of a TLV element can state. */
#define GTPIE_TLV_MAX_VALUE 65535

/*
 * One decoded element, as its bytes stand on the wire. Byte aligned, so a
 * pointer into a received message can be read through it.
 */
struct gtpie_elem {
	uint8_t t;        /* element type */
	uint8_t v[65534]; /* the bytes after the type: a TV value, or a TLV length and value */
} __attribute__((packed));

#ifdef __cplusplus
static_assert(sizeof(struct gtpie_elem) == 65535, "gtpie_elem is 65535 bytes");
#else
_Static_assert(sizeof(struct gtpie_elem) == 65535, "gtpie_elem is 65535 bytes");
#endif

/*
 * Append a TLV element: type t, the 16-bit length l, then the l bytes at v
 * (only read; may be NULL when l is 0). Size 3 + l.
 * Returns 0 when written; 1 when it does not fit, when l is negative or
 * above GTPIE_TLV_MAX_VALUE (p and *length unchanged).
 */
int32_t gtpie_tlv(void *p, int32_t *length, int32_t size, uint8_t t, int32_t l, const void *v);

/*
 * Append a TV element of caller-given value size: type t, then the l bytes
 * at v (only read; may be NULL when l is 0). No length is written: the
 * receiver knows the size from the type. Size 1 + l.
 * Returns 0 when written; 1 when it does not fit or l is negative (p and
 * *length unchanged).
 */
int32_t gtpie_tv0(void *p, int32_t *length, int32_t size, uint8_t t, int32_t l, const void *v);

/*
 * Append a TV element with a 1-, 2-, 4- or 8-byte value, given in host
 * order and written most significant byte first. Size 2, 3, 5 or 9.
 * Returns 0 when written; 1 when it does not fit (p and *length unchanged).
 */
int32_t gtpie_tv1(void *p, int32_t *length, int32_t size, uint8_t t, uint8_t v);
int32_t gtpie_tv2(void *p, int32_t *length, int32_t size, uint8_t t, uint16_t v);
int32_t gtpie_tv4(void *p, int32_t *length, int32_t size, uint8_t t, uint32_t v);
int32_t gtpie_tv8(void *p, int32_t *length, int32_t size, uint8_t t, uint64_t v);

/*
 * Find occurrence instance (0 for the first) of type in ie, a GTPIE_SIZE
 * slot array where NULL marks an empty slot. Slots are walked from 0 upward;
 * empty slots are skipped and never read through. Only byte 0 of an element
 * is read.
 * Returns the index of the slot holding that occurrence; -1 when there are
 * not that many, when instance is negative, or when type is outside 0..255.
 */
int32_t gtpie_getie(struct gtpie_elem *const ie[GTPIE_SIZE], int type, int instance);

#ifdef __cplusplus
}
#endif

#endif /* TESSEL_GTPIE_H */
