// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The postgresql:// store behind the one lease-store interface: one engine
// node (gwcore_pgstore) per attached pool, driven by the store's own thread
// (pg_worker.h). The caller's thread queues requests and takes finished
// batches; only the thread touches an engine. Never installed.
#ifndef GW_LEASE_PG_STORE_H
#define GW_LEASE_PG_STORE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gwcore/lease.h>
#include "lease_pg.h"

#include "../lease_ops.h"
#include "pg_worker.h"

namespace gwcore::lease_detail
{

struct pg_store;

// A request waiting for its batch, the owner key copied. internal: a
// blocking call's own, answered to that call and never in the completions.
struct pg_queued {
	uint64_t ticket = 0;
	void *user = nullptr;
	int kind = 0; // GWCORE_PGSTORE_ALLOC, _RELEASE, _RENEW, _FIND or _FIND_OWNER
	std::string owner;
	in46_addr addr{};
	int wantstatic = 0;
	bool internal = false;
};

// A lease this handle gave or saw, so that an owner asking again is told
// the number of the change that took it, and is not counted as a change.
struct pg_known {
	in46_addr addr{};
	int64_t taken_us = 0;
	uint64_t seq = 0;
};

struct pg_pool final : gwcore_lease_pool {
	pg_store *pg = nullptr;
	std::string name;
	int family = 0;
	bool has_stat = false;
	in46_prefix stat{};
	uint32_t lifetime_s = 0, hold_down_s = 0;
	// The engine's node; set by the open job, then touched by jobs only.
	gwcore_pgstore *eng = nullptr;
	std::vector<pg_queued> waiting;
	bool batch_in_flight = false;
	bool tick_in_flight = false;
	// When the next tick is due (monotonic ms), and the engine's statistics,
	// both as the last job of the pool left them.
	int64_t tick_at_ms = 0;
	gwcore_pgstore_stats st{};
	std::unordered_map<std::string, pg_known> known;

	int alloc(const void *owner, size_t owner_len, const in46_addr &request, int wantstatic,
	          gwcore_lease *out) override;
	int release(const void *owner, size_t owner_len, gwcore_lease *out) override;
	int find_owner(const void *owner, size_t owner_len, gwcore_lease &out) const override;
	int find_addr(const in46_addr &addr, gwcore_lease &out) const override;
	int renew(const void *owner, size_t owner_len, gwcore_lease *out) override;
	int reclaim(uint64_t *count) override;
};

struct pg_batch_job;
struct pg_tick_job;
struct pg_open_job;

struct pg_store final : gwcore_lease_store {
	gwcore_lease_options opts{};
	std::string uri;
	std::string node;
	// Attached pools by name, owned; before the worker, which ends first.
	std::map<std::string, std::unique_ptr<pg_pool>> pools;
	pg_worker worker;
	// The handle's change counter, and its value at the last flush.
	uint64_t last = 0;
	uint64_t flushed = 0;
	// Answers to blocking calls by their internal ticket; those whose call
	// gave up waiting are dropped when they come.
	std::unordered_map<uint64_t, gwcore_lease_completion> answers;
	std::unordered_set<uint64_t> abandoned;
	uint64_t next_internal = 1;
	// Opens whose attach gave up waiting: their node is closed when it comes.
	std::unordered_set<const pg_open_job *> orphans;
	// A tick that failed since process() or tick() last said so, and why.
	int tick_failure = 0;
	std::string tick_why;
	bool closed = false;

	~pg_store() override;
	int close() override;
	int attach(const gwcore_lease_pool_config &cfg, gwcore_lease_pool **pool) override;
	int flush(gwcore_lease_flush_info *info) override;
	int tick(gwcore_lease_flush_info *info) override;
	uint64_t durable_seq() const override
	{
		return last;
	}
	uint64_t last_seq() const override
	{
		return last;
	}
	int foreach_lease(const char *pool_name, gwcore_lease_visit_fn fn, void *ctx) override;
	int foreach_pool(gwcore_lease_pool_fn fn, void *ctx) override;
	int foreach_block(const char *pool_name, gwcore_lease_block_fn fn, void *ctx) override;
	void get_stats(gwcore_lease_store_stats &out) const override;
	int definition(const char *name, pool_definition &out) override;
	gwcore_lease_pool *attached(const char *name) const override;
	bool is_node() const override
	{
		return true;
	}
	int now_us(int64_t &out) override;
	int submit(const gwcore_lease_request &req, uint64_t ticket) override;
	int fd() const override
	{
		return worker.fd();
	}
	int timeout_ms() const override;
	int process() override;

	// The steps of process(): take finished jobs, send waiting requests as
	// one batch per pool, start due ticks.
	void collect();
	void send();
	void start_ticks(bool all);
	void settle_batch(pg_batch_job &job);
	void settle_tick(pg_tick_job &job);
	void close_orphans();
	void close_nodes();
	std::shared_ptr<pg_open_job> open_job(const gwcore_lease_pool_config &cfg, pg_pool &p);
	// Queue a request of a blocking call and wait for its answer within
	// bound_ms. Results: 0 (out filled); GWCORE_LEASE_EUNAVAIL.
	int call(pg_pool &p, pg_queued q, gwcore_lease_completion &out);
	// Poll and go on until finished() holds or bound_ms ran out; false then.
	bool wait_until(int64_t bound_ms, const std::function<bool()> &finished);
	// The bound of one request as the caller sees it.
	int64_t call_bound_ms() const;
};

// Whether an owner key can be a PostgreSQL owner (UTF-8 text without NUL);
// why in err when not.
bool pg_owner_ok(const void *owner, size_t len, std::string &err);

} // namespace gwcore::lease_detail

#endif // GW_LEASE_PG_STORE_H
