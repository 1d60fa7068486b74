// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// A pool's address space as the PostgreSQL store sees it: positions of
// 64 bits, blocks of them, the text form of addresses in the database, and
// the node's configuration checked into it. Internal to the store.
#ifndef GW_LEASE_PG_SPACE_H
#define GW_LEASE_PG_SPACE_H

#include <gwcore/in46_addr.h>
#include "lease_pg.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gwpg
{

// The address space of a pool, as 64-bit positions: an IPv4 address is its
// 32-bit number, an IPv6 /64 its first 64 bits.
struct Space {
	int v6 = 0;              // 1 for an IPv6 pool (members are /64s)
	unsigned width = 32;     // 32 (IPv4) or 64 (IPv6 /64s)
	unsigned prefix_len = 0; // the dynamic prefix's length, <= width
	unsigned block_len = 0;  // prefix_len..width
	uint64_t base = 0;       // first position of the prefix
	uint32_t blocks = 0;     // 2^(block_len - prefix_len), at most GWCORE_PGSTORE_MAX_BLOCKS
	// The static range: text as configured ("" none), and its parsed form.
	std::string static_text;
	in46_prefix stat{};
};

uint64_t position_of(const Space &sp, const in46_addr &a);
in46_addr addr_of(const Space &sp, uint64_t pos);
bool within_space(const Space &sp, uint64_t pos);
uint32_t block_of(const Space &sp, uint64_t pos);
// The addresses of block idx (addr.len 4, or 16 for IPv6).
in46_prefix block_prefix(const Space &sp, uint32_t idx);
// The dynamic prefix as the pools table keeps it: its host bits zero.
std::string canonical_prefix(const Space &sp);

// The text form kept in the database: an IPv4 address, an IPv6 /64 as its
// address with the last 64 bits zero, a static IPv6 address in full.
std::string text_of(const in46_addr &a);
in46_addr parse_text(const std::string &t, bool is_static);

// PostgreSQL array literals: of texts, of integers (a negative one is
// NULL), of booleans.
std::string text_array(const std::vector<std::string> &items);
std::string int_array(const std::vector<long long> &items);
std::string bool_array(const std::vector<bool> &items);

// The prefix and block length of a pool into sp; false with why in err.
bool parse_space(const char *prefix, unsigned block_len, Space &sp, std::string &err);

// The configuration, checked before anything is touched; false with why.
bool check_config(const gwcore_pgstore_config *cfg, Space &sp, std::string &err);

} // namespace gwpg

#endif
