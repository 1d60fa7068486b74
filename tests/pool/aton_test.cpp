// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/* Pool prefix texts. */
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "log_capture.h"
#include "pool_helpers.h"

namespace
{

/* What the outputs hold before the call, to see which ones were written. */
const uint8_t fill = 0xAB;
const size_t len_fill = 777;

struct AtonCase {
	const char *text;
	int rc;
	const char *message; /* "" when nothing is logged */
	/* Expected outputs; addr nullptr: both outputs left as they were. */
	const char *addr;
	size_t prefixlen;
};

/*
 * The "Bad address" texts fail inside the resolver library without a query:
 * an empty name, a name with a space, a malformed IPv6 text.
 */
const AtonCase aton_cases[] = {
        {"192.168.23.0/24", 0, "", "192.168.23.0", 24},
        {"192.168.0.0/16", 0, "", "192.168.0.0", 16},
        {"2001:DB8::/56", 0, "", "2001:db8::", 56},
        {"10.1.2.3", 0, "", "10.1.2.3", 32},
        {"2001:db8::1", 0, "", "2001:db8::1", 128},
        {"10.0.0.0/0", 0, "", "10.0.0.0", 0},
        {"10.0.0.0/32", 0, "", "10.0.0.0", 32},
        {"2001:db8::/128", 0, "", "2001:db8::", 128},
        /* Not masked with the prefix length. */
        {"176.16.222.10/24", 0, "", "176.16.222.10", 24},
        /* strtol takes a sign, leading zeros and leading white space. */
        {"10.0.0.0/+24", 0, "", "10.0.0.0", 24},
        {"10.0.0.0/024", 0, "", "10.0.0.0", 24},
        {"10.0.0.0/ 24", 0, "", "10.0.0.0", 24},
        {"10.0.0.0/", -1, "Empty prefix length specified\n", nullptr, 0},
        {"2001:db8::/", -1, "Empty prefix length specified\n", nullptr, 0},
        {"10.0.0.0/24 ", -1, "Prefixlen is not an int\n", "10.0.0.0", 24},
        {"10.0.0.0/0x18", -1, "Prefixlen is not an int\n", "10.0.0.0", 0},
        {"10.0.0.0/24/9", -1, "Prefixlen is not an int\n", "10.0.0.0", 24},
        {"10.0.0.0/x", -1, "Prefixlen is not an int\n", "10.0.0.0", 0},
        {"10.0.0.0/33", -1, "Perfixlen too big\n", "10.0.0.0", 33},
        {"2001:db8::/129", -1, "Perfixlen too big\n", "2001:db8::", 129},
        {"10.0.0.0/-1", -1, "Perfixlen too big\n", "10.0.0.0", SIZE_MAX},
        {"10.0.0.0/99999999999999999999", -1, "Perfixlen too big\n", "10.0.0.0", (size_t)LONG_MAX},
        {"/24", -1, "Bad address\n", nullptr, 0},
        {"bad address/24", -1, "Bad address\n", nullptr, 0},
        {"1::2::3", -1, "Bad address\n", nullptr, 0},
};

TEST(PoolAton, Table)
{
	for (const AtonCase &c : aton_cases) {
		SCOPED_TRACE(c.text);
		LogCapture log;
		struct in46_addr a;
		size_t len = len_fill;
		std::string text = c.text;

		memset(&a, fill, sizeof(a));
		EXPECT_EQ(ippool_aton(&a, &len, text.c_str(), 0), c.rc);
		EXPECT_EQ(log.text(), c.message);
		EXPECT_EQ(text, c.text);

		if (!c.addr) {
			struct in46_addr untouched;

			memset(&untouched, fill, sizeof(untouched));
			EXPECT_EQ(memcmp(&a, &untouched, sizeof(a)), 0);
			EXPECT_EQ(len, len_fill);
			continue;
		}
		EXPECT_EQ(ntoa(a), c.addr);
		EXPECT_EQ(len, c.prefixlen);
		if (strchr(c.addr, ':')) {
			EXPECT_EQ(a.len, 16);
		} else {
			EXPECT_EQ(a.len, 4);
			/* The whole record is written: the 12 bytes after an IPv4 address are zero.
			 */
			for (int i = 4; i < 16; i++)
				EXPECT_EQ(a.v6.s6_addr[i], 0) << "byte " << i;
		}
	}
}

/* NULL text or outputs: refused, logged, nothing written. */
TEST(PoolAton, NullArguments)
{
	LogCapture log;
	struct in46_addr a;
	size_t len = len_fill;

	memset(&a, fill, sizeof(a));
	EXPECT_EQ(ippool_aton(&a, &len, nullptr, 0), -1);
	EXPECT_EQ(ippool_aton(nullptr, &len, "10.0.0.0/8", 0), -1);
	EXPECT_EQ(ippool_aton(&a, nullptr, "10.0.0.0/8", 0), -1);
	const std::string line = "No prefix text or output given\n";
	EXPECT_EQ(log.text(), line + line + line);
	EXPECT_EQ(len, len_fill);
	EXPECT_EQ(a.len, fill);
}

TEST(PoolAton, GivesTheAddressBytes)
{
	LogCapture log;
	struct in46_addr a;
	size_t len;
	const uint8_t v4[] = {0xC0, 0xA8, 0x17, 0x00};
	const uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8};

	ASSERT_EQ(ippool_aton(&a, &len, "192.168.23.0/24", 0), 0);
	EXPECT_EQ(memcmp(&a.v4, v4, 4), 0);
	ASSERT_EQ(ippool_aton(&a, &len, "2001:DB8::/56", 0), 0);
	EXPECT_EQ(memcmp(&a.v6, v6, 16), 0);
}

} // namespace
