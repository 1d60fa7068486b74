// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The one interface's store handle and pool prefixes as the PostgreSQL
// store's tests use them (beside the addresses of pg_test_addr.h).
#ifndef GW_TEST_LEASE_PG_LEASE_STORE_H
#define GW_TEST_LEASE_PG_LEASE_STORE_H

#include <cstdint>
#include <memory>

#include <gwcore/lease.h>

#include "pg_test_addr.h"

// A store closed with its handle.
struct StoreCloser {
	void operator()(gwcore_lease_store *s) const
	{
		gwcore_lease_close(s);
	}
};
using Store = std::unique_ptr<gwcore_lease_store, StoreCloser>;

// The IPv4 prefix t/len.
inline in46_prefix prefix(const char *t, unsigned len)
{
	in46_prefix p{};
	p.addr = v4(t);
	p.prefixlen = static_cast<uint8_t>(len);
	return p;
}

// The request for any address.
inline const in46_addr any4 = v4("0.0.0.0");

#endif
