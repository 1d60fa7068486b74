// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// A PostgreSQL store node of the tests: its configuration with defaults, the
// handle closed with its owner, and an open that fails the test with the
// store's reason.
#ifndef GW_TESTS_LEASE_PG_STORE_CONFIG_H
#define GW_TESTS_LEASE_PG_STORE_CONFIG_H

#include "lease_pg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

struct StoreDeleter {
	void operator()(gwcore_pgstore *s) const
	{
		gwcore_pgstore_close(s);
	}
};
using Store = std::unique_ptr<gwcore_pgstore, StoreDeleter>;

struct PgConfig {
	std::string uri, node = "a", pool = "p", prefix = "10.0.0.0/22", stat;
	unsigned block = 26, ttl_ms = 60000, low_water = 0;

	gwcore_pgstore_config get() const
	{
		gwcore_pgstore_config c{};
		c.size = sizeof(c);
		c.uri = uri.c_str();
		c.node = node.c_str();
		c.pool = pool.c_str();
		c.prefix = prefix.c_str();
		c.static_prefix = stat.empty() ? nullptr : stat.c_str();
		c.block_len = block;
		c.ttl_ms = ttl_ms;
		c.low_water = low_water;
		c.connect_timeout_s = 2;
		return c;
	}
	// The same pool as another node: its name, low-water mark and limit.
	PgConfig with(const char *name, unsigned low, unsigned ttl = 60000) const
	{
		PgConfig c = *this;
		c.node = name;
		c.low_water = low;
		c.ttl_ms = ttl;
		return c;
	}
};

// Open, or fail the test with the node's name and the store's reason.
inline Store open(const PgConfig &c)
{
	gwcore_pgstore *s = nullptr;
	char err[512] = "";
	gwcore_pgstore_config cfg = c.get();
	EXPECT_EQ(gwcore_pgstore_open(&s, &cfg, err, sizeof(err)), 0) << c.node << ": " << err;
	return Store(s);
}

#endif
