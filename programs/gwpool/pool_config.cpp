// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include "pool_config.h"

#include <cstring>
#include <set>

#include <unistd.h>

#include "log_sink.h"

namespace gwpool
{

bool parse_prefix(const std::string &text, struct in46_prefix *out, std::string *why)
{
	struct in46_prefix p = {};
	size_t len = 0;

	// The sink is emptied before the pool call so that a reason read after a failure comes from
	// this call and not from an earlier one.
	log_sink_clear();
	if (ippool_aton(&p.addr, &len, text.c_str(), 0) != 0) {
		*why = log_sink_reason();
		return false;
	}
	/* ippool_aton() gives at most 128. */
	p.prefixlen = (uint8_t)len;
	*out = p;
	return true;
}

int build_pool(const pool_config &cfg, struct ippool **pool, std::string *why)
{
	log_sink_clear();
	if (ippool_new(pool, &cfg.dyn, cfg.stat ? &*cfg.stat : nullptr, cfg.flags,
	               cfg.blacklist.data(), cfg.blacklist.size()) == 0)
		return 0;
	*why = log_sink_reason();
	/* A failed allocation leaves a partly built record, which is freed here. */
	ippool_free(*pool);
	*pool = nullptr;
	return -1;
}

bool has_host_bits(const struct in46_prefix &p, struct in46_prefix *network)
{
	*network = p;
	unsigned width = 8u * p.addr.len;
	uint8_t *bytes = p.addr.len == 4 ? (uint8_t *)&network->addr.v4 : network->addr.v6.s6_addr;
	bool set = false;
	for (unsigned bit = p.prefixlen; bit < width; bit++) {
		uint8_t mask = (uint8_t)(0x80u >> (bit % 8));
		set = set || (bytes[bit / 8] & mask);
		bytes[bit / 8] &= (uint8_t)~mask;
	}
	return set;
}

std::string prefix_text(const struct in46_prefix &p)
{
	char buf[INET6_ADDRSTRLEN];
	const char *t = in46a_ntop(&p.addr, buf, sizeof(buf));
	return std::string(t ? t : "?") + "/" + std::to_string(p.prefixlen);
}

namespace
{

uint64_t load64be(const uint8_t *b)
{
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v = v << 8 | b[i];
	return v;
}

/* The dynamic members as ippool_new() counts them; -1 where it refuses the prefix. */
int64_t dynamic_members(const pool_config &cfg)
{
	const struct in46_prefix &d = cfg.dyn;
	// An IPv6 member is a whole /64, so only the upper 64 bits are counted: a /48 spans 65536
	// members, an IPv4 /24 spans 256.
	unsigned wbits = d.addr.len == 4 ? 32 : 64;
	if ((d.addr.len != 4 && d.addr.len != 16) || d.prefixlen > wbits ||
	    wbits - d.prefixlen > 30)
		return -1;
	int64_t span = (int64_t)1 << (wbits - d.prefixlen);
	int64_t count = span;
	if (cfg.flags & IPPOOL_SKIP_NETWORK)
		count--;
	if (cfg.flags & IPPOOL_SKIP_BROADCAST)
		count--;
	if (d.addr.len == 4) {
		for (const auto &b : cfg.blacklist)
			if (in46a_within_mask(&b.addr, &d.addr, d.prefixlen))
				count--;
	} else {
		/* The /64s of the span that some entry falls in, each once. */
		uint64_t first = load64be(d.addr.v6.s6_addr);
		std::set<uint64_t> hit;
		// The subtraction is unsigned, so an address below first wraps to a huge value and the one
		// comparison checks both ends of the span.
		for (const auto &b : cfg.blacklist)
			if (b.addr.len == 16 &&
			    load64be(b.addr.v6.s6_addr) - first < (uint64_t)span)
				hit.insert(load64be(b.addr.v6.s6_addr));
		count -= (int64_t)hit.size();
	}
	// A /32 with both skip flags gives 1 - 2 = -1 and counts as refused, while a /31 gives 0 and
	// passes.
	return count < 0 ? -1 : count;
}

int64_t static_members(const pool_config &cfg)
{
	if (!cfg.stat)
		return 0;
	unsigned width = 8u * cfg.stat->addr.len;
	if ((cfg.stat->addr.len != 4 && cfg.stat->addr.len != 16) || cfg.stat->prefixlen > width)
		return -1;
	// Static members are single addresses in both families, so the width here is 128 for IPv6. The
	// cap also keeps the shift below in range for short prefixes.
	if (width - cfg.stat->prefixlen >= 16)
		return IPPOOL_MAX_STATIC;
	return (int64_t)1 << (width - cfg.stat->prefixlen);
}

} // namespace

std::optional<uint64_t> planned_memory(const pool_config &cfg)
{
	int64_t dyn = dynamic_members(cfg), stat = static_members(cfg);
	if (dyn < 0 || stat < 0 || dyn + stat > (int64_t)IPPOOL_MAX_MEMBERS)
		return std::nullopt;
	// Buckets are the smallest power of two not below the member count: 300 members take 512, and
	// none still takes one.
	uint64_t members = (uint64_t)(dyn + stat), buckets = 1;
	while (buckets < members)
		buckets <<= 1;
	return sizeof(struct ippool) + members * sizeof(struct ippool_member) +
	       buckets * sizeof(struct ippool_member *);
}

uint64_t default_max_memory()
{
	long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
	// sysconf() returns -1 when it cannot tell, and the limit then becomes the largest value,
	// which refuses nothing.
	if (pages <= 0 || page <= 0)
		return UINT64_MAX;
	return (uint64_t)pages * (uint64_t)page / 2;
}

std::string member_text(const struct ippool_member *m)
{
	char buf[INET6_ADDRSTRLEN + 8];

	if (!in46a_ntop(&m->addr, buf, sizeof(buf)))
		return "?";
	std::string text(buf);
	if (m->addr.len == 8)
		text += "/64";
	return text;
}

} // namespace gwpool
