// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include "pool_backend.h"

#include <cstring>

#include "log_sink.h"
#include "pool_config.h"

namespace gwpool
{
namespace
{

/* A pool result as the shell's cause: the GTP cause, or -1. */
int cause_of(int rc)
{
	return rc == -1 ? -1 : -rc;
}

bool is_v6(const struct in46_addr &a)
{
	return a.len == 8 || a.len == 16;
}

/* The request length for the pool's unnamed requests: its dynamic members', else IPv4. */
uint8_t unnamed_length(const struct ippool *pool)
{
	if (pool->dynsize > 0 && is_v6(pool->members[0].addr))
		return 16;
	return 4;
}

} // namespace

pool_backend::pool_backend(struct ippool *pool) : pool_(pool), unnamed_len_(unnamed_length(pool))
{
}

pool_backend::~pool_backend()
{
	ippool_free(pool_);
}

outcome pool_backend::alloc(std::string_view owner, const struct in46_addr *want)
{
	struct in46_addr req = {};
	struct ippool_member *m = nullptr;

	if (want)
		req = *want;
	else
		req.len = unnamed_len_;
	auto it = owners_.find(std::string(owner));
	if (it != owners_.end() && (is_v6(req) ? it->second.v6 : it->second.v4))
		return {-1, "Owner already holds an address of this family"};

	log_sink_clear();
	/*
	 * A named address is a static request where the pool has a static
	 * range, else a dynamic request naming it, as a gateway makes them.
	 */
	int rc = ippool_newip(pool_, &m, &req, want && pool_->statallowed ? 1 : 0);
	if (rc != 0)
		return {cause_of(rc), log_sink_reason()};
	if (it == owners_.end())
		it = owners_.emplace(std::string(owner), held{}).first;
	(is_v6(m->addr) ? it->second.v6 : it->second.v4) = m;
	m->userdata = const_cast<std::string *>(&it->first);
	return {0, member_text(m)};
}

outcome pool_backend::release(std::string_view owner, const struct in46_addr *which)
{
	auto it = owners_.find(std::string(owner));
	if (it == owners_.end())
		return {-1, "Owner holds no address"};
	held &h = it->second;
	struct ippool_member **slot;
	if (which) {
		struct ippool_member *named = nullptr;

		slot = is_v6(*which) ? &h.v6 : &h.v4;
		if (!*slot || ippool_getip(pool_, &named, which) != 0 || named != *slot)
			return {-1, "Owner does not hold that address"};
	} else if (h.v4 && h.v6) {
		return {-1, "Owner holds two addresses; name one"};
	} else {
		slot = h.v4 ? &h.v4 : &h.v6;
	}

	/* The text first: a static member's address is blanked by its release. */
	std::string text = member_text(*slot);
	log_sink_clear();
	int rc = ippool_freeip(pool_, *slot);
	if (rc != 0)
		return {cause_of(rc), log_sink_reason()};
	*slot = nullptr;
	if (!h.v4 && !h.v6)
		owners_.erase(it);
	return {0, text};
}

std::optional<holding> pool_backend::find(const struct in46_addr &addr)
{
	struct ippool_member *m = nullptr;

	if (ippool_getip(pool_, &m, &addr) != 0 || !m->inuse || !m->userdata)
		return std::nullopt;
	return holding{member_text(m), *static_cast<const std::string *>(m->userdata)};
}

int pool_backend::stats(struct ippool_stats *out)
{
	return ippool_stats(pool_, out);
}

} // namespace gwpool
