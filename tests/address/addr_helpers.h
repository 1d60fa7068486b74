/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/* Building and comparing in46_addr values in the address module's tests. */
#ifndef GW_TEST_ADDR_HELPERS_H
#define GW_TEST_ADDR_HELPERS_H

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/in46_addr.h>

/* Address bytes beyond len get this value, so that an operation reading them shows. */
inline constexpr uint8_t kFill = 0xa5;

/*
 * The address of text ("a.b.c.d" gives length 4, anything with ':' length 16),
 * with length len when given (8 for a /64 held in v6).
 */
inline in46_addr addr_of(const char *text, int len = -1)
{
	in46_addr a;
	bool v6 = strchr(text, ':') != nullptr;

	memset(&a, kFill, sizeof(a));
	if (v6)
		EXPECT_EQ(inet_pton(AF_INET6, text, &a.v6), 1) << text;
	else
		EXPECT_EQ(inet_pton(AF_INET, text, &a.v4), 1) << text;
	a.len = (uint8_t)(len >= 0 ? len : (v6 ? 16 : 4));
	return a;
}

/* A value of which only len means anything. */
inline in46_addr addr_len(uint8_t len)
{
	in46_addr a;

	memset(&a, kFill, sizeof(a));
	a.len = len;
	return a;
}

inline std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);

	return std::vector<uint8_t>(b, b + n);
}

/* len and the first len bytes of the address field; bytes beyond len do not count. */
inline testing::AssertionResult same_len_and_bytes(const in46_addr &actual,
                                                   const in46_addr &expected)
{
	if (actual.len != expected.len)
		return testing::AssertionFailure()
		       << "len " << int(actual.len) << ", expected " << int(expected.len);
	if (memcmp(&actual.v6, &expected.v6, expected.len) != 0)
		return testing::AssertionFailure() << "address bytes differ";
	return testing::AssertionSuccess();
}

#endif
