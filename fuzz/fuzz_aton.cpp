// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * ippool_aton on prefix texts as a configuration supplies them.
 *
 * The input is the text (up to its first zero byte). The target is linked
 * with -Wl,--wrap=getaddrinfo: the library's call reaches
 * __wrap_getaddrinfo below, which checks what is asked (the address part of
 * the text, no service, hints all zero but the datagram socket type) and
 * answers numerically only, so a host name gives "Bad address" at once and
 * no resolver is ever asked.
 *
 * Checked, against a numeric parse of the address part and a prefix-length
 * parser of the target's own (strtol's rules: leading white space, a sign,
 * decimal digits, the largest or smallest long on overflow): the result;
 * the one log line of each failure ("Empty prefix length specified",
 * "Bad address", "Prefixlen is not an int", "Perfixlen too big") or none;
 * both outputs unchanged for the first two failures, as parsed for the
 * others; the whole record written, the 12 bytes after an IPv4 address
 * zero (never what the caller's record held); getaddrinfo asked
 * exactly once unless the prefix length is empty; the text unchanged.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <climits>
#include <netdb.h>

#include <string>

#include <gwcore/ippool.h>

extern "C" int __real_getaddrinfo(const char *node, const char *service,
                                  const struct addrinfo *hints, struct addrinfo **res);

static std::string asked_for; /* the address text the library must resolve */
static int calls;

/* The library's resolver call: its arguments checked, answered numerically. */
extern "C" int __wrap_getaddrinfo(const char *node, const char *service,
                                  const struct addrinfo *hints, struct addrinfo **res)
{
	struct addrinfo numeric;

	calls++;
	FUZZ_CHECK(node && asked_for == node);
	FUZZ_CHECK(service == nullptr);
	FUZZ_CHECK(hints);
	FUZZ_CHECK(hints->ai_flags == 0 && hints->ai_family == AF_UNSPEC);
	FUZZ_CHECK(hints->ai_socktype == SOCK_DGRAM && hints->ai_protocol == 0);
	FUZZ_CHECK(hints->ai_addrlen == 0 && !hints->ai_addr && !hints->ai_canonname &&
	           !hints->ai_next);
	numeric = *hints;
	numeric.ai_flags = AI_NUMERICHOST;
	return __real_getaddrinfo(node, service, &numeric, res);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_capture_logging();
	return 0;
}

/* The address a numeric text stands for; false when it is none. */
static bool numeric_address(const std::string &text, struct in46_addr *out)
{
	struct addrinfo hints, *res;

	memset(&hints, 0, sizeof(hints));
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_flags = AI_NUMERICHOST;
	if (__real_getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0)
		return false;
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

/*
 * A prefix length as strtol in base 10 reads it, taken as a size; whole
 * tells whether the number took the whole text.
 */
static size_t parse_prefixlen(const std::string &t, bool *whole)
{
	size_t i = 0;
	bool negative = false, overflow = false;
	uint64_t magnitude = 0;
	const uint64_t limit = (uint64_t)LONG_MAX + 1; /* the magnitude of LONG_MIN */

	while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r')))
		i++;
	if (i < t.size() && (t[i] == '+' || t[i] == '-'))
		negative = t[i++] == '-';
	size_t digits = i;
	for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) {
		unsigned int d = (unsigned int)(t[i] - '0');
		if (magnitude > (limit - d) / 10)
			overflow = true;
		else
			magnitude = magnitude * 10 + d;
	}
	if (i == digits) {
		/* no number: nothing is taken, not even the white space or the sign */
		*whole = t.empty();
		return 0;
	}
	*whole = i == t.size();
	long v;
	if (negative)
		v = overflow || magnitude == limit ? LONG_MIN : -(long)magnitude;
	else
		v = overflow || magnitude > (uint64_t)LONG_MAX ? LONG_MAX : (long)magnitude;
	return (size_t)v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text((const char *)data, strnlen((const char *)data, size));
	size_t slash = text.find('/');
	bool has_len = slash != std::string::npos;
	std::string lentext = has_len ? text.substr(slash + 1) : "";
	struct in46_addr expected;

	memset(&expected, 0, sizeof(expected));
	asked_for = text.substr(0, slash);
	bool numeric = numeric_address(asked_for, &expected);

	char *buf = (char *)malloc(text.size() + 1);
	struct in46_addr *addr = (struct in46_addr *)malloc(sizeof(*addr));
	size_t *prefixlen = (size_t *)malloc(sizeof(*prefixlen));
	struct in46_addr addr_before;
	const size_t len_before = (size_t)0xa5a5a5a5a5a5a5a5ull;

	memcpy(buf, text.c_str(), text.size() + 1);
	memset(addr, 0xa5, sizeof(*addr));
	memcpy(&addr_before, addr, sizeof(addr_before));
	*prefixlen = len_before;
	calls = 0;
	fuzz_logged();

	int rc = ippool_aton(addr, prefixlen, buf, 0);
	std::string logged = fuzz_logged();

	FUZZ_CHECK(memcmp(buf, text.c_str(), text.size() + 1) == 0);
	const char *want_log = "";
	if (has_len && lentext.empty()) {
		want_log = "Empty prefix length specified\n";
		FUZZ_CHECK(calls == 0);
	} else {
		FUZZ_CHECK(calls == 1);
		if (!numeric)
			want_log = "Bad address\n";
	}
	if (*want_log) {
		FUZZ_CHECK(rc == -1);
		FUZZ_CHECK(memcmp(addr, &addr_before, sizeof(addr_before)) == 0);
		FUZZ_CHECK(*prefixlen == len_before);
	} else {
		size_t width = 8 * (size_t)expected.len;
		bool whole = true;
		size_t want_len = has_len ? parse_prefixlen(lentext, &whole) : width;

		FUZZ_CHECK(addr->len == expected.len);
		if (expected.len == 4) {
			FUZZ_CHECK(memcmp(&addr->v4, &expected.v4, 4) == 0);
			static const uint8_t zero[12] = {};
			FUZZ_CHECK(memcmp(&addr->v6.s6_addr[4], zero, 12) == 0);
		} else {
			FUZZ_CHECK(memcmp(&addr->v6, &expected.v6, 16) == 0);
		}
		FUZZ_CHECK(*prefixlen == want_len);
		if (!whole)
			want_log = "Prefixlen is not an int\n";
		else if (want_len > width)
			want_log = "Perfixlen too big\n";
		FUZZ_CHECK(rc == (*want_log ? -1 : 0));
	}
	if (logged != want_log)
		fuzz_fail("logged \"%s\", expected \"%s\"", logged.c_str(), want_log);

	free(prefixlen);
	free(addr);
	free(buf);
	return 0;
}
