// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/* The 64-bit lookup2 hash, the address hash and the bucket chains. */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "log_capture.h"
#include <gwcore/lookup.h>
#include "pool_helpers.h"

namespace
{

struct LookupCase {
	std::vector<uint8_t> key;
	uint64_t hash;
};

/* Reference values of the 64-bit form; the 32-bit form of lookup2 gives others. */
const LookupCase lookup_cases[] = {
        {{}, 0xBD91E0A04A788BADull},
        {{0x61, 0x62, 0x63}, 0x718A5C8B1BB225C7ull},
        {{0xC0, 0xA8, 0x17, 0x00}, 0x71870646D6A85181ull},
        {{0xC0, 0xA8, 0x17, 0x01}, 0x719850BFCAF2A030ull},
        {{0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00, 0x00}, 0x14C05E5104F87E7Eull},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}, 0x06BDF8EB4BC150D7ull},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C},
         0xFC38E2129EF554ECull},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
          0x10},
         0xDB2608A116108972ull},
};

TEST(PoolLookup, MatchesReferenceTable)
{
	for (const LookupCase &c : lookup_cases) {
		EXPECT_EQ(lookup(c.key.data(), c.key.size(), 0), c.hash)
		        << "key of " << c.key.size() << " bytes";
	}
}

TEST(PoolLookup, ReadsUnalignedKeys)
{
	/* The 16-byte key of the table, starting one byte into the buffer. */
	uint8_t buf[17];
	for (int i = 0; i < 16; i++)
		buf[i + 1] = (uint8_t)(i + 1);
	EXPECT_EQ(lookup(buf + 1, 16, 0), 0xDB2608A116108972ull);
}

TEST(PoolHash, CoversTheAddressLength)
{
	/* A /64 member is hashed over its 8 bytes only, whatever follows them. */
	struct in46_addr a = ip64("2001:db8::1234:5678");
	EXPECT_EQ(ippool_hash(&a), 0x14C05E5104F87E7Eull);

	a = ip("192.168.23.1");
	EXPECT_EQ(ippool_hash(&a), 0x719850BFCAF2A030ull);

	a = ip("102:304:506:708:90a:b0c:d0e:f10");
	EXPECT_EQ(ippool_hash(&a), 0xDB2608A116108972ull);
}

TEST(PoolHash, FilesMemberInBucket0x81)
{
	LogCapture log;
	struct in46_prefix p = pfx("192.168.23.0/24");
	struct ippool *pool;

	ASSERT_EQ(ippool_new(&pool, &p, nullptr, 0, nullptr, 0), 0);
	ASSERT_EQ(pool->bucketcount, 256u);
	ASSERT_EQ(ntoa(pool->members[0].addr), "192.168.23.0");
	EXPECT_EQ(ippool_hash(&pool->members[0].addr) & pool->bucketmask, 0x81u);
	bool found = false;
	for (struct ippool_member *m = pool->buckets[0x81]; m; m = m->hashnext)
		found |= m == &pool->members[0];
	EXPECT_TRUE(found);
	ippool_free(pool);
}

/*
 * Chain operations on members of a small pool, driven directly: four blank
 * static slots and four buckets, so colliding addresses are easy to find.
 */
class PoolHashChain : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		struct in46_prefix stat = pfx("10.1.0.0/30");

		ASSERT_EQ(ippool_new(&pool, nullptr, &stat, 0, nullptr, 0), 0);
		ASSERT_EQ(pool->bucketcount, 4u);
		m = pool->members;
		/* Four addresses of one bucket, 10.9.0.x. */
		int found = 0;
		for (int x = 0; x < 256 && found < 4; x++) {
			struct in46_addr a = ip(("10.9.0." + std::to_string(x)).c_str());

			if ((ippool_hash(&a) & pool->bucketmask) == 0)
				m[found++].addr = a;
		}
		ASSERT_EQ(found, 4);
	}
	void TearDown() override
	{
		ippool_free(pool);
	}
	std::vector<struct ippool_member *> chain(uint32_t b)
	{
		std::vector<struct ippool_member *> out;
		for (struct ippool_member *c = pool->buckets[b]; c && out.size() < 10;
		     c = c->hashnext)
			out.push_back(c);
		return out;
	}

	LogCapture log;
	struct ippool *pool = nullptr;
	struct ippool_member *m = nullptr;
};

TEST_F(PoolHashChain, FilesAtTheTailAndFindsInFilingOrder)
{
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ippool_hashadd(pool, &m[i]), 0);
	EXPECT_EQ(chain(0), (std::vector<struct ippool_member *>{&m[0], &m[1], &m[2]}));

	struct ippool_member *found = nullptr;
	EXPECT_EQ(ippool_getip(pool, &found, &m[1].addr), 0);
	EXPECT_EQ(found, &m[1]);

	/* Two members of one address: the one filed first wins. */
	m[3].addr = m[1].addr;
	ippool_hashadd(pool, &m[3]);
	EXPECT_EQ(ippool_getip(pool, &found, &m[1].addr), 0);
	EXPECT_EQ(found, &m[1]);
	EXPECT_EQ(log.text(), "");
}

TEST_F(PoolHashChain, DeletesByIdentity)
{
	for (int i = 0; i < 3; i++)
		ippool_hashadd(pool, &m[i]);
	EXPECT_EQ(ippool_hashdel(pool, &m[1]), 0);
	EXPECT_EQ(chain(0), (std::vector<struct ippool_member *>{&m[0], &m[2]}));

	/* The same address as a filed member, but not that member. */
	m[3].addr = m[0].addr;
	EXPECT_EQ(ippool_hashdel(pool, &m[3]), -1);
	EXPECT_EQ(log.text(), "ippool_hashdel: Tried to delete member not in hash table\n");
	EXPECT_EQ(chain(0), (std::vector<struct ippool_member *>{&m[0], &m[2]}));

	EXPECT_EQ(ippool_hashdel(pool, &m[0]), 0);
	EXPECT_EQ(chain(0), (std::vector<struct ippool_member *>{&m[2]}));
	EXPECT_EQ(ippool_hashdel(pool, &m[2]), 0);
	EXPECT_EQ(pool->buckets[0], nullptr);
}

TEST_F(PoolHashChain, GetipMissStoresNullAndLogsNothing)
{
	ippool_hashadd(pool, &m[0]);
	struct in46_addr other = ip("10.9.1.1");
	struct ippool_member *found = &m[3];

	EXPECT_EQ(ippool_getip(pool, &found, &other), -1);
	EXPECT_EQ(found, nullptr);
	EXPECT_EQ(ippool_getip(pool, nullptr, &other), -1);
	EXPECT_EQ(ippool_getip(pool, nullptr, &m[0].addr), 0);
	EXPECT_EQ(log.text(), "");
}

} // namespace
