// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The pool options that `gwpool plan` and `gwpool shell` share, read from
// the command line, and the pool built from them.
#ifndef GWPOOL_POOL_CONFIG_H
#define GWPOOL_POOL_CONFIG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gwcore/ippool.h>

namespace gwpool
{

/* A pool as the command line describes it, parsed. */
struct pool_config {
	struct in46_prefix dyn;                 /* the dynamic prefix (PREFIX) */
	std::optional<struct in46_prefix> stat; /* --static PREFIX, when given */
	int flags = 0; /* IPPOOL_SKIP_* from --skip-network, --skip-broadcast */
	std::vector<struct in46_prefix> blacklist; /* --blacklist ADDR... (addresses only count) */
};

/*
 * Parse one prefix text as the pool reads it (ippool_aton()). Returns true,
 * or false with why set to the pool's reason.
 */
bool parse_prefix(const std::string &text, struct in46_prefix *out, std::string *why);

/*
 * Build the pool. Returns 0 with *pool set, or -1 with *pool NULL and why
 * set to the reason exactly as ippool_new() logged it.
 */
int build_pool(const pool_config &cfg, struct ippool **pool, std::string *why);

/*
 * Whether p has address bits set beyond its prefix length (10.0.0.5/24):
 * the pool then starts at that address, not at the network. *network is p
 * without them.
 */
bool has_host_bits(const struct in46_prefix &p, struct in46_prefix *network);

/* A prefix as text: ADDRESS/LEN. */
std::string prefix_text(const struct in46_prefix &p);

/*
 * The memory the pool cfg describes takes, as `gwpool plan` reports it once
 * built (its record, member array and hash buckets), worked out from the
 * prefixes without building it; nullopt when the pool refuses the
 * configuration before it allocates anything (a prefix out of bounds, more
 * than IPPOOL_MAX_MEMBERS members), whose reason the pool then gives.
 */
std::optional<uint64_t> planned_memory(const pool_config &cfg);

/* The default of --max-memory: half of the machine's physical memory. */
uint64_t default_max_memory();

/* A member's address as text: an IPv6 /64 member as "<address>/64". */
std::string member_text(const struct ippool_member *m);

} // namespace gwpool

#endif
