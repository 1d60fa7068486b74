// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The shell's backend over a lease store: every command goes through the
// store (gwcore/lease.h), which calls the pool and records the change, so
// that the leases survive a restart of the shell. The answers are those of
// the bare pool's backend, with two differences the store brings: an owner
// asking again for an address of the family it holds gets that address back
// (a retry after a lost answer), and `flush` makes the pending changes
// durable.
#ifndef GWPOOL_STORE_BACKEND_H
#define GWPOOL_STORE_BACKEND_H

#include <string>

#include <gwcore/lease.h>

#include "backend.h"

namespace gwpool
{

/* " held=N expired=N renewed=N reclaimed=N" of the store's attached pools. */
std::string ends_figures(struct gwcore_lease_store *store);

class store_backend final : public backend
{
      public:
	/* Uses store and its attached pool; both stay the caller's. ends: the pool has a
	 * lifetime or a hold-down. */
	store_backend(struct gwcore_lease_store *store, struct gwcore_lease_pool *pool,
	              bool ends = false);

	outcome alloc(std::string_view owner, const struct in46_addr *want) override;
	outcome release(std::string_view owner, const struct in46_addr *which) override;
	std::optional<holding> find(const struct in46_addr &addr) override;
	int stats(struct ippool_stats *out) override;
	std::string lease_figures() override;
	std::optional<outcome> flush() override;
	outcome renew(std::string_view owner) override;
	outcome reclaim() override;
	int wait_fd() const override;
	int timeout_ms() const override;
	void tick() override;
	/* The store's owner limit; owners are kept as bytes, so any that the grammar lets through.
	 */
	shell_limits limits() const override
	{
		return {GWCORE_LEASE_OWNER_MAX, false, true};
	}

      private:
	struct gwcore_lease_store *store_;
	struct gwcore_lease_pool *pool_;
	bool ends_;
	/* The family of a request that names no address: the dynamic part's (4 or 16). */
	uint8_t unnamed_len_;
};

/* A lease's address as the shell writes it: an IPv6 /64 as "<address>/64". */
std::string lease_text(const struct in46_addr &addr);

} // namespace gwpool

#endif
