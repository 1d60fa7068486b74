/*
 * in46a_from_gsna on GSN Address values as a peer sends them, and the text
 * form of what it decodes.
 *
 * Input: byte 0 chooses l: 0 to 20 (the record's size) as it stands, any
 * other value takes l from the next four bytes (big-endian). The next 16
 * bytes fill v (zero where the input ends); the bytes of v at and beyond l
 * are poisoned. The byte after them is the size of a text buffer for
 * in46a_ntop. Record, destination and text buffer are heap blocks of their
 * exact size.
 *
 * Checked: the result is 0 for l up to 16 and -1 above; on 0 the
 * destination has length l and the first l bytes of v, on -1 it is as it
 * was; the value is not changed. For the lengths that in46a_ntop takes, the
 * text converts back to the same bytes, and into a buffer too small for it
 * in46a_ntop fails without leaving a partial text.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>

#include <gwcore/in46_addr.h>

static void check_text(const struct in46_addr *addr, size_t bufsize)
{
	char full[256];
	uint8_t back[16];
	char *buf = (char *)malloc(bufsize);
	const char *r;

	FUZZ_CHECK(in46a_ntop(addr, full, sizeof(full)) == full);
	switch (addr->len) {
	case 0:
		FUZZ_CHECK(strcmp(full, "UNDEFINED") == 0);
		break;
	case 4:
		FUZZ_CHECK(inet_pton(AF_INET, full, back) == 1);
		FUZZ_CHECK(memcmp(back, &addr->v4, 4) == 0);
		break;
	default:
		/* a /64 is shown as the whole 16-byte field */
		FUZZ_CHECK(inet_pton(AF_INET6, full, back) == 1);
		FUZZ_CHECK(memcmp(back, &addr->v6, 16) == 0);
		break;
	}

	memset(buf, 'X', bufsize);
	r = in46a_ntop(addr, buf, (socklen_t)bufsize);
	if (strlen(full) < bufsize) {
		FUZZ_CHECK(r == buf);
		FUZZ_CHECK(strcmp(buf, full) == 0);
	} else {
		FUZZ_CHECK(r == nullptr);
		/* Either untouched or an empty text: never a cut-off one. */
		for (size_t i = 0; i < bufsize && buf[0] != '\0'; i++)
			FUZZ_CHECK(buf[i] == 'X');
	}
	free(buf);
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
			check_text(dst, in.u8() % 64);
	} else {
		FUZZ_CHECK(rc == -1);
		FUZZ_CHECK(memcmp(dst, &before, sizeof(before)) == 0);
	}
	free(dst);
	free(gsna);
	return 0;
}
