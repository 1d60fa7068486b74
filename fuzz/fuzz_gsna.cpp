// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * in46a_from_gsna on GSN Address values as a peer sends them, and the text
 * form of what it decodes.
 *
 * Input: byte 0 chooses l: 0 to 20 (the record's size) as it stands, any
 * other value takes l from the next four bytes (big-endian). The next 16
 * bytes fill v (zero where the input ends); the bytes of v at and beyond l
 * are poisoned. The byte after them is a prefix length for in46p_ntoa.
 * Record, destination and text buffers are heap blocks of their exact size.
 *
 * Checked: the result is 0 for l up to 16 and -1 above; on 0 the
 * destination has length l and the first l bytes of v, on -1 it is as it
 * was; the value is not changed. For the lengths that the text operations
 * take: in46a_ntop at every buffer size from 0 to one past the text (and
 * once with no address at all), in46a_ntoa, and in46p_ntoa with the prefix
 * length, each against the text of the system's inet_ntop.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>

#include <string>

#include <gwcore/in46_addr.h>

/* The text of an address as the documentation gives it, from the system's own inet_ntop. */
static std::string expected_text(const struct in46_addr *addr)
{
	char text[INET6_ADDRSTRLEN];

	if (!addr || addr->len == 0)
		return "UNDEFINED";
	/* a /64 is shown as the whole 16-byte field */
	FUZZ_CHECK(inet_ntop(addr->len == 4 ? AF_INET : AF_INET6, &addr->v6, text, sizeof(text)));
	return text;
}

/*
 * in46a_ntop into a heap buffer of every size from 0 to one past the text's
 * own: a text that fits comes whole (the rest zero for "UNDEFINED", copied
 * with a bounded copy); one that does not fit gives NULL and leaves no
 * partial text: the buffer as it was for an address, the empty text for no
 * address.
 */
static void check_ntop_sizes(const struct in46_addr *addr)
{
	const std::string want = expected_text(addr);
	const bool no_address = !addr || addr->len == 0;

	for (size_t size = 0; size <= want.size() + 2; size++) {
		char *buf = (char *)malloc(size ? size : 1);

		memset(buf, 'X', size);
		const char *r = in46a_ntop(addr, buf, (socklen_t)size);
		if (want.size() < size) {
			FUZZ_CHECK(r == buf);
			FUZZ_CHECK(want == buf);
			for (size_t i = want.size(); no_address && i < size; i++)
				FUZZ_CHECK(buf[i] == '\0');
		} else {
			FUZZ_CHECK(r == nullptr);
			if (no_address && size > 0)
				FUZZ_CHECK(buf[0] == '\0');
			for (size_t i = 0; !no_address && i < size; i++)
				FUZZ_CHECK(buf[i] == 'X');
		}
		free(buf);
	}
}

/* The two static-buffer forms, and the prefix text built on the address text. */
static void check_text(const struct in46_addr *addr, uint8_t prefixlen)
{
	const std::string want = expected_text(addr);
	struct in46_prefix p;

	check_ntop_sizes(addr);
	const char *a = in46a_ntoa(addr);
	FUZZ_CHECK(want == a);
	memset(&p, 0, sizeof(p));
	p.addr = *addr;
	p.prefixlen = prefixlen;
	const char *t = in46p_ntoa(&p);
	FUZZ_CHECK(want + "/" + std::to_string(prefixlen) == t);
	/* each keeps its own buffer, which the next call of it reuses */
	FUZZ_CHECK(in46a_ntoa(addr) == a && in46p_ntoa(&p) == t && a != t);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzReader in(data, size);
	uint8_t sel = in.u8();
	struct gsna_value *gsna = (struct gsna_value *)malloc(sizeof(*gsna));
	struct in46_addr *dst = (struct in46_addr *)malloc(sizeof(*dst));
	struct in46_addr before;
	struct gsna_value orig;
	size_t meaningful;
	int rc;

	/* no address at all: the text of a blank one */
	static bool once = false;
	if (!once) {
		once = true;
		check_ntop_sizes(nullptr);
	}
	gsna->l = sel <= sizeof(struct gsna_value) ? sel : in.u32();
	in.bytes(gsna->v, sizeof(gsna->v));
	orig = *gsna;
	meaningful = gsna->l < sizeof(gsna->v) ? gsna->l : sizeof(gsna->v);
	memset(dst, 0xa5, sizeof(*dst));
	memcpy(&before, dst, sizeof(before));

	fuzz_poison(gsna->v + meaningful, sizeof(gsna->v) - meaningful);
	rc = in46a_from_gsna(gsna, dst);
	fuzz_unpoison(gsna->v + meaningful, sizeof(gsna->v) - meaningful);

	FUZZ_CHECK(memcmp(gsna, &orig, sizeof(orig)) == 0);
	if (orig.l <= 16) {
		FUZZ_CHECK(rc == 0);
		FUZZ_CHECK(dst->len == orig.l);
		FUZZ_CHECK(memcmp(&dst->v6, orig.v, orig.l) == 0);
		if (dst->len == 0 || dst->len == 4 || dst->len == 8 || dst->len == 16)
			check_text(dst, in.u8());
	} else {
		FUZZ_CHECK(rc == -1);
		FUZZ_CHECK(memcmp(dst, &before, sizeof(before)) == 0);
	}
	free(dst);
	free(gsna);
	return 0;
}
