/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/* A C caller of the element layer: the header must compile and link as C. */
#include <stddef.h>
#include <stdint.h>

#include <tessel/gtpie.h>

int gtpie_c_caller_build(uint8_t *buf, int32_t size, int32_t *len);
int32_t gtpie_c_caller_getie(void);

/* Two elements one after the other; 0 when both were written. */
int gtpie_c_caller_build(uint8_t *buf, int32_t size, int32_t *len)
{
	return gtpie_tv1(buf, len, size, GTPIE_CAUSE, 0x80) |
	       gtpie_tv2(buf, len, size, GTPIE_ENODEB_ID, 0x0102);
}

/* Second cause element, in slot 7 after one in slot 3. */
int32_t gtpie_c_caller_getie(void)
{
	static struct gtpie_elem cause[2];
	struct gtpie_elem *ie[GTPIE_SIZE] = {NULL};

	cause[0].t = GTPIE_CAUSE;
	cause[1].t = GTPIE_CAUSE;
	ie[3] = &cause[0];
	ie[7] = &cause[1];
	return gtpie_getie(ie, GTPIE_CAUSE, 1);
}
