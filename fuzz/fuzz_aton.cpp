/*
 * ippool_aton on prefix texts as a configuration supplies them.
 *
 * The input is the text (up to its first zero byte). Only texts whose
 * address part, the text before the first slash, is a numeric address are
 * passed on: inet_pton takes it as IPv4 or IPv6, or getaddrinfo with
 * AI_NUMERICHOST does (the older IPv4 forms such as 127.1, an IPv6 scope).
 * Such a text is read without asking any name resolver, so the fuzzer never
 * waits on the network; every other input is passed by.
 *
 * Checked, against what the numeric parse and strtol make of the same text:
 * the result is 0 or -1; an empty prefix length leaves both outputs as they
 * were; otherwise the address has length 4 or 16 with the bytes of the
 * numeric parse (the 12 bytes after an IPv4 address untouched), and the
 * prefix length is the family's width without a slash, else the number; the
 * result is 0 exactly when the number takes the whole text after the slash
 * and is within the width. The caller's text is not changed.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <string>

#include <gwcore/ippool.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_quiet_logging();
	return 0;
}

/* The address a numeric text stands for, or false when it is no numeric address. */
static bool numeric_address(const std::string &text, struct in46_addr *out)
{
	struct addrinfo hints, *res;
	uint8_t probe[16];
	bool by_pton = inet_pton(AF_INET, text.c_str(), probe) == 1 ||
	               inet_pton(AF_INET6, text.c_str(), probe) == 1;

	memset(&hints, 0, sizeof(hints));
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_flags = AI_NUMERICHOST;
	if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0) {
		/* What inet_pton reads, the numeric parse of getaddrinfo reads too. */
		FUZZ_CHECK(!by_pton);
		return false;
	}
	memset(out, 0, sizeof(*out));
	if (res->ai_family == AF_INET) {
		out->len = 4;
		out->v4 = ((const struct sockaddr_in *)res->ai_addr)->sin_addr;
	} else {
		FUZZ_CHECK(res->ai_family == AF_INET6);
		out->len = 16;
		out->v6 = ((const struct sockaddr_in6 *)res->ai_addr)->sin6_addr;
	}
	freeaddrinfo(res);
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text((const char *)data, strnlen((const char *)data, size));
	size_t slash = text.find('/');
	struct in46_addr expected;

	if (!numeric_address(text.substr(0, slash), &expected))
		return -1; /* not worth keeping in the corpus */

	char *buf = (char *)malloc(text.size() + 1);
	struct in46_addr *addr = (struct in46_addr *)malloc(sizeof(*addr));
	size_t *prefixlen = (size_t *)malloc(sizeof(*prefixlen));
	struct in46_addr addr_before;
	const size_t len_before = (size_t)0xa5a5a5a5a5a5a5a5ull;

	memcpy(buf, text.c_str(), text.size() + 1);
	memset(addr, 0xa5, sizeof(*addr));
	memcpy(&addr_before, addr, sizeof(addr_before));
	*prefixlen = len_before;

	int rc = ippool_aton(addr, prefixlen, buf, 0);

	FUZZ_CHECK(rc == 0 || rc == -1);
	FUZZ_CHECK(memcmp(buf, text.c_str(), text.size() + 1) == 0);

	std::string lentext = slash == std::string::npos ? "" : text.substr(slash + 1);
	if (slash != std::string::npos && lentext.empty()) {
		FUZZ_CHECK(rc == -1);
		FUZZ_CHECK(memcmp(addr, &addr_before, sizeof(addr_before)) == 0);
		FUZZ_CHECK(*prefixlen == len_before);
	} else {
		size_t width = 8 * (size_t)expected.len;

		FUZZ_CHECK(addr->len == expected.len);
		if (expected.len == 4) {
			FUZZ_CHECK(memcmp(&addr->v4, &expected.v4, 4) == 0);
			FUZZ_CHECK(memcmp(&addr->v6.s6_addr[4], &addr_before.v6.s6_addr[4], 12) ==
			           0);
		} else {
			FUZZ_CHECK(memcmp(&addr->v6, &expected.v6, 16) == 0);
		}
		if (slash == std::string::npos) {
			FUZZ_CHECK(rc == 0);
			FUZZ_CHECK(*prefixlen == width);
		} else {
			char *end;
			size_t n = (size_t)strtol(lentext.c_str(), &end, 10);

			FUZZ_CHECK(*prefixlen == n);
			FUZZ_CHECK(rc == ((*end == '\0' && n <= width) ? 0 : -1));
		}
	}
	if (rc == 0)
		FUZZ_CHECK((addr->len == 4 && *prefixlen <= 32) ||
		           (addr->len == 16 && *prefixlen <= 128));

	free(prefixlen);
	free(addr);
	free(buf);
	return 0;
}
