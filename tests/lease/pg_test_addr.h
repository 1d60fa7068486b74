// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// IPv4 addresses as the PostgreSQL store's tests write and read them.
#ifndef GW_TEST_LEASE_PG_TEST_ADDR_H
#define GW_TEST_LEASE_PG_TEST_ADDR_H

#include <arpa/inet.h>

#include <string>

#include <gwcore/in46_addr.h>

inline in46_addr v4(const char *t)
{
	in46_addr a{};
	a.len = 4;
	inet_pton(AF_INET, t, &a.v4);
	return a;
}

inline std::string text(const in46_addr &a)
{
	char buf[64];
	return inet_ntop(AF_INET, &a.v4, buf, sizeof(buf));
}

#endif
