/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * A byte-for-byte copy of everything a pool operation may change: the pool
 * record, every member and every chain head. A refusal must leave all of it
 * as it was, padding included, so the copies are compared as bytes. Free of
 * any test framework: the unit tests and the pool fuzz target share it.
 *
 * The pool record is copied up to its failure counters (releasefailures and
 * refusals), the one thing a refusal changes; the statistics tests check
 * those.
 */
#ifndef GW_TEST_POOL_SNAPSHOT_H
#define GW_TEST_POOL_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gwcore/ippool.h>

struct PoolSnapshot {
	std::vector<uint8_t> record, members, buckets;

	explicit PoolSnapshot(const struct ippool *p)
	    : record(bytes(p, offsetof(struct ippool, releasefailures))),
	      members(bytes(p->members, p->members ? p->listsize * sizeof(*p->members) : 0)),
	      buckets(bytes(p->buckets, p->buckets ? p->bucketcount * sizeof(*p->buckets) : 0))
	{
	}

	/* "" when o holds the same bytes, else where the first difference lies. */
	std::string diff(const PoolSnapshot &o) const
	{
		if (record != o.record)
			return "the pool record differs";
		if (members.size() != o.members.size())
			return "the member array differs in size";
		for (size_t i = 0; i < members.size(); i += sizeof(struct ippool_member))
			if (memcmp(&members[i], &o.members[i], sizeof(struct ippool_member)) != 0)
				return "member " +
				       std::to_string(i / sizeof(struct ippool_member)) +
				       " differs";
		if (buckets != o.buckets)
			return "a chain head differs";
		return "";
	}

	bool operator==(const PoolSnapshot &o) const
	{
		return diff(o).empty();
	}

      private:
	static std::vector<uint8_t> bytes(const void *p, size_t n)
	{
		const uint8_t *b = static_cast<const uint8_t *>(p);

		return n ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
	}
};

#endif
