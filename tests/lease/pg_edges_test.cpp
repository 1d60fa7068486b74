// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL store at its edges, against the test program's own server:
// owners of GWCORE_PGSTORE_OWNER_MAX bytes and one more, node and pool names
// of GWCORE_PGSTORE_NAME_MAX bytes and one more; what is refused writes
// nothing to the database.
#include "lease_pg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "pg_server.h"
#include "pg_test_addr.h"

namespace
{

std::string db_of(const std::string &uri)
{
	return uri.substr(std::string("postgresql:///").size(), uri.find('?') - 14);
}

// Closes its store when the scope ends, also when an ASSERT leaves the test early. Pass it by
// reference: a copy would close the same store a second time.
struct Opened {
	gwcore_pgstore *s = nullptr;
	int rc = 0;
	std::string err;
	~Opened()
	{
		gwcore_pgstore_close(s);
	}
};

// The config only borrows the strings, so they must live through the open call. A /28 in blocks of
// /30 gives 4 blocks of 4 addresses.
void open_store(Opened &o, const std::string &uri, const std::string &node, const std::string &pool)
{
	gwcore_pgstore_config c{};
	c.size = sizeof(c);
	c.uri = uri.c_str();
	c.node = node.c_str();
	c.pool = pool.c_str();
	c.prefix = "10.0.0.0/28";
	c.block_len = 30;
	c.ttl_ms = 60000;
	c.connect_timeout_s = 2;
	char err[512] = "";
	o.rc = gwcore_pgstore_open(&o.s, &c, err, sizeof(err));
	o.err = err;
}

// Keeps the pointer, not the bytes: owner must outlive the submit that uses the result.
gwcore_pgstore_op op(int kind, const char *owner)
{
	gwcore_pgstore_op o{};
	o.kind = kind;
	o.owner = owner;
	return o;
}

TEST(PgEdges, OwnersAtTheirLongestAndOneByteLonger)
{
	ASSERT_NE(test_server, nullptr);
	const std::string uri = test_server->fresh_database(), db = db_of(uri);
	Opened o;
	open_store(o, uri, "a", "p");
	ASSERT_EQ(o.rc, 0) << o.err;
	// The last byte differs from the rest, so that losing or overwriting it shows in the
	// comparison below.
	const std::string longest = std::string(GWCORE_PGSTORE_OWNER_MAX - 1, 'o') + "x";
	const std::string too_long = longest + "y";

	gwcore_pgstore_op ops[2] = {op(GWCORE_PGSTORE_ALLOC, longest.c_str()),
	                            op(GWCORE_PGSTORE_FIND, nullptr)};
	// Asks for the address that the ALLOC before it in the same batch is expected to get, so the
	// answer depends on the two being carried out in order.
	ops[1].addr.len = 4;
	inet_pton(AF_INET, "10.0.0.0", &ops[1].addr.v4);
	gwcore_pgstore_result r[2]{};
	ASSERT_EQ(gwcore_pgstore_submit(o.s, ops, r, 2), 2);
	EXPECT_EQ(r[0].rc, 0) << r[0].text;
	EXPECT_EQ(text(r[0].addr), "10.0.0.0");
	EXPECT_EQ(r[1].rc, 0);
	EXPECT_EQ(std::string(r[1].owner), longest) << "the holder, every byte";
	EXPECT_EQ(test_server->sql("SELECT length(owner), addr FROM gwlease_leases", db),
	          std::vector<std::string>{"128|10.0.0.0"});

	// One byte more: the whole batch refused, alone or beside a good request.
	for (int kind : {GWCORE_PGSTORE_ALLOC, GWCORE_PGSTORE_RELEASE}) {
		SCOPED_TRACE(kind);
		// The good request comes first: a store that checked owners only on reaching them could
		// already have written "fine". And too_long cut to 128 bytes equals longest, so a RELEASE
		// that truncated would delete the existing lease.
		gwcore_pgstore_op bad[2] = {op(GWCORE_PGSTORE_ALLOC, "fine"),
		                            op(kind, too_long.c_str())};
		gwcore_pgstore_result br[2]{};
		EXPECT_EQ(gwcore_pgstore_submit(o.s, bad, br, 2), -1);
		EXPECT_EQ(gwcore_pgstore_submit(o.s, &bad[1], br, 1), -1);
	}
	EXPECT_EQ(test_server->sql("SELECT length(owner), addr FROM gwlease_leases", db),
	          std::vector<std::string>{"128|10.0.0.0"})
	        << "nothing of a refused batch written";

	gwcore_pgstore_op rel = op(GWCORE_PGSTORE_RELEASE, longest.c_str());
	ASSERT_EQ(gwcore_pgstore_submit(o.s, &rel, r, 1), 1);
	EXPECT_EQ(r[0].rc, 0) << r[0].text;
	EXPECT_EQ(text(r[0].addr), "10.0.0.0");
	EXPECT_EQ(test_server->sql("SELECT count(*) FROM gwlease_leases", db),
	          std::vector<std::string>{"0"});
}

TEST(PgEdges, NodeAndPoolNamesAtTheirLongestAndOneByteLonger)
{
	ASSERT_NE(test_server, nullptr);
	const std::string uri = test_server->fresh_database(), db = db_of(uri);
	// 1 + 61 + 1 = 63 bytes, with the first and last printable ASCII characters other than the
	// blank at the ends.
	const std::string longest = "!" + std::string(GWCORE_PGSTORE_NAME_MAX - 2, 'n') + "~";
	const std::string too_long = longest + "m";
	ASSERT_EQ(longest.size(), size_t(GWCORE_PGSTORE_NAME_MAX));
	{
		// The scope closes the store before the table is read: the lease must outlast the node's
		// close.
		Opened o;
		open_store(o, uri, longest, longest);
		ASSERT_EQ(o.rc, 0) << o.err;
		gwcore_pgstore_op a = op(GWCORE_PGSTORE_ALLOC, "imsi1");
		gwcore_pgstore_result r{};
		ASSERT_EQ(gwcore_pgstore_submit(o.s, &a, &r, 1), 1);
		EXPECT_EQ(r.rc, 0) << r.text;
	}
	EXPECT_EQ(test_server->sql("SELECT pool, node, owner FROM gwlease_leases", db),
	          std::vector<std::string>{longest + "|" + longest + "|imsi1"});

	struct Case {
		const char *what;
		std::string node, pool;
	};
	// The blank and DEL are the direct neighbours of '!' and '~', the bounds accepted above.
	const std::vector<Case> cases = {
	        {"node one byte longer", too_long, "p"},
	        {"pool one byte longer", "a", too_long},
	        {"empty node", "", "p"},
	        {"pool with a blank", "a", "p q"},
	        {"pool with DEL", "a", "p\x7f"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Opened o;
		open_store(o, uri, c.node, c.pool);
		EXPECT_EQ(o.rc, -1);
		EXPECT_EQ(o.s, nullptr);
		EXPECT_EQ(o.err,
		          "node and pool names are 1 to 63 printable characters without blanks");
	}
	EXPECT_EQ(test_server->sql("SELECT pool FROM gwlease_pools", db),
	          std::vector<std::string>{longest})
	        << "a refused open writes nothing";
	// Leaves out the first node's own row, so the check holds whether or not its close removed it.
	EXPECT_EQ(test_server->sql(
	                  "SELECT count(*) FROM gwlease_nodes WHERE node <> '" + longest + "'", db),
	          std::vector<std::string>{"0"});
}

} // namespace
