// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The shell's backend over a bare pool in this process: each command is one
// ippool_newip(), ippool_freeip() or ippool_getip() call, and the owners
// live in a map beside it (each member in use points at its owner through
// userdata).
#ifndef GWPOOL_POOL_BACKEND_H
#define GWPOOL_POOL_BACKEND_H

#include <string>
#include <unordered_map>

#include "backend.h"

namespace gwpool
{

class pool_backend final : public backend
{
      public:
	/* Takes pool over; it is freed with the backend. */
	explicit pool_backend(struct ippool *pool);
	~pool_backend() override;
	pool_backend(const pool_backend &) = delete;
	pool_backend &operator=(const pool_backend &) = delete;

	outcome alloc(std::string_view owner, const struct in46_addr *want) override;
	outcome release(std::string_view owner, const struct in46_addr *which) override;
	std::optional<holding> find(const struct in46_addr &addr) override;
	int stats(struct ippool_stats *out) override;

      private:
	/* What one owner holds: at most one member per family, at least one of them. */
	struct held {
		struct ippool_member *v4 = nullptr;
		struct ippool_member *v6 = nullptr;
	};

	struct ippool *pool_;
	/* Node-based: a member's userdata points at its owner's key, which never moves. */
	std::unordered_map<std::string, held> owners_;
	/* The family of a request that names no address: the dynamic part's (4 or 16). */
	uint8_t unnamed_len_;
};

} // namespace gwpool

#endif
