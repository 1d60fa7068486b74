// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include "pool_config.h"

#include "log_sink.h"

namespace gwpool
{

bool parse_prefix(const std::string &text, struct in46_prefix *out, std::string *why)
{
	struct in46_prefix p = {};
	size_t len = 0;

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
