// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * wicket: checks the information-element encoders and the element lookup.
 * Every check ends the process at its first failure; a run in which all of
 * them hold prints one heading per test and exits with status 0.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <tessel/gtpie.h>
#include <velacore/core/bit16gen.h>
#include <velacore/core/bit32gen.h>
#include <velacore/utils.h>

#include <gwcore/startup.h>

static const uint8_t in[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
static uint8_t buf[256];
static int32_t rc;

static void test_gtpie_tlv()
{
	int32_t len = 0;

	puts("Testing gtpie_tlv()");

	memset(buf, 0, sizeof(buf));
	rc = gtpie_tlv(buf, &len, sizeof(buf), 23, sizeof(in), in);
	VELA_ASSERT(rc == 0);
	VELA_ASSERT(len == sizeof(in) + 3);
	VELA_ASSERT(buf[0] == 23);
	VELA_ASSERT(vela_load16be(&buf[1]) == sizeof(in));
	/* the spacing is part of the text a failed check prints */
	// clang-format off
	VELA_ASSERT(!memcmp(buf+3, in, sizeof(in)));
	// clang-format on

	/* len still holds the first element: it already runs past a 4-byte buffer */
	memset(buf, 0, sizeof(buf));
	rc = gtpie_tlv(buf, &len, 4, 23, sizeof(in), in);
	VELA_ASSERT(rc == 1);
}

static void test_gtpie_tv0()
{
	int32_t len = 0;

	puts("Testing gtpie_tv0()");

	memset(buf, 0, sizeof(buf));
	rc = gtpie_tv0(buf, &len, sizeof(buf), 42, sizeof(in), in);
	VELA_ASSERT(rc == 0);
	VELA_ASSERT(len == sizeof(in) + 1);
}

static void test_gtpie_tv1()
{
	int32_t len = 0;

	puts("Testing gtpie_tv1()");

	memset(buf, 0, sizeof(buf));
	rc = gtpie_tv1(buf, &len, sizeof(buf), 42, 0xAD);
	VELA_ASSERT(rc == 0);
	VELA_ASSERT(len == 2);
	VELA_ASSERT(buf[0] == 42);
	VELA_ASSERT(buf[1] == 0xAD);
}

static void test_gtpie_tv2()
{
	int32_t len = 0;

	puts("Testing gtpie_tv2()");

	memset(buf, 0, sizeof(buf));
	rc = gtpie_tv2(buf, &len, sizeof(buf), 42, 0xABCD);
	VELA_ASSERT(rc == 0);
	VELA_ASSERT(len == 3);
	VELA_ASSERT(buf[0] == 42);
	VELA_ASSERT(vela_load16be(&buf[1]) == 0xABCD);
}

static void test_gtpie_tv4()
{
	int32_t len = 0;

	puts("Testing gtpie_tv4()");

	memset(buf, 0, sizeof(buf));
	rc = gtpie_tv4(buf, &len, sizeof(buf), 42, 0xABCD0123);
	VELA_ASSERT(rc == 0);
	VELA_ASSERT(len == 5);
	VELA_ASSERT(buf[0] == 42);
	VELA_ASSERT(vela_load32be(&buf[1]) == 0xABCD0123);
}

static void test_gtpie_tv8()
{
	int32_t len = 0;

	puts("Testing gtpie_tv8()");

	memset(buf, 0, sizeof(buf));
	rc = gtpie_tv8(buf, &len, sizeof(buf), 42, 0x0001020304050607);
	VELA_ASSERT(rc == 0);
	VELA_ASSERT(len == 9);
	VELA_ASSERT(buf[0] == 42);
	VELA_ASSERT(vela_load32be(&buf[1]) == 0x00010203);
	VELA_ASSERT(vela_load32be(&buf[5]) == 0x04050607);
}

static void test_gtpie_getie()
{
	/* About 200 KB of automatic storage: three full-size records. */
	struct gtpie_elem *ie[GTPIE_SIZE];
	struct gtpie_elem cause[3];

	memset(ie, 0, sizeof(ie));
	memset(cause, 0, sizeof(cause));

	puts("Testing gtpie_getie()");

	/* every slot empty */
	VELA_ASSERT(gtpie_getie(ie, 0, 0) == -1);
	VELA_ASSERT(gtpie_getie(ie, 0, 1) == -1);
	VELA_ASSERT(gtpie_getie(ie, GTPIE_ENODEB_ID, 0) == -1);
	VELA_ASSERT(gtpie_getie(ie, GTPIE_ENODEB_ID, 1) == -1);

	/* one match, in slot 0 */
	cause[0].t = GTPIE_CAUSE;
	cause[0].v[0] = 1;
	ie[0] = &cause[0];
	VELA_ASSERT(gtpie_getie(ie, GTPIE_CAUSE, 0) == 0);
	VELA_ASSERT(gtpie_getie(ie, GTPIE_CAUSE, 1) == -1);

	/* a second match after an empty slot: reported by slot, not by rank */
	cause[1].t = GTPIE_CAUSE;
	cause[1].v[0] = 1;
	ie[2] = &cause[1];
	VELA_ASSERT(gtpie_getie(ie, GTPIE_CAUSE, 0) == 0);
	VELA_ASSERT(gtpie_getie(ie, GTPIE_CAUSE, 1) == 2);

	/* a third match in the last slot */
	cause[2].t = GTPIE_CAUSE;
	cause[2].v[0] = 1;
	ie[GTPIE_SIZE - 1] = &cause[2];
	VELA_ASSERT(gtpie_getie(ie, GTPIE_CAUSE, 0) == 0);
	VELA_ASSERT(gtpie_getie(ie, GTPIE_CAUSE, 1) == 2);
	VELA_ASSERT(gtpie_getie(ie, GTPIE_CAUSE, 2) == GTPIE_SIZE - 1);
}

int main([[maybe_unused]] int argc, [[maybe_unused]] char **argv)
{
	gw_startup(0);

	test_gtpie_tlv();
	test_gtpie_tv0();
	test_gtpie_tv1();
	test_gtpie_tv2();
	test_gtpie_tv4();
	test_gtpie_tv8();
	test_gtpie_getie();
	return 0;
}
