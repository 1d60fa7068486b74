// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The jobs a postgresql:// store hands its thread: each calls the engine
// and copies what the caller needs (results, statistics, when the next
// tick is due) into the job, which the caller reads once it is finished.
// Never installed.
#ifndef GW_LEASE_PG_JOBS_H
#define GW_LEASE_PG_JOBS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lease_pg.h"

#include "pg_store.h"
#include "pg_worker.h"

namespace gwcore::lease_detail
{

inline int64_t pg_mono_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What every job of a node brings back: its statistics and its next tick.
struct pg_node_job : pg_job {
	pg_pool *pool = nullptr;
	gwcore_pgstore *eng = nullptr;
	gwcore_pgstore_stats st{};
	int64_t tick_at_ms = 0;
	// Set by the caller's thread once it took the finished job.
	bool taken = false;

	void note()
	{
		st = gwcore_pgstore_stats{};
		st.size = sizeof(st);
		gwcore_pgstore_get_stats(eng, &st);
		tick_at_ms = pg_mono_ms() + gwcore_pgstore_tick_due_ms(eng);
	}
};

// Open a node of one pool: the strings are the job's own, as the engine's
// configuration points at them.
struct pg_open_job final : pg_node_job {
	std::string uri, node, pool_name, prefix, stat;
	gwcore_pgstore_config cfg{};
	int rc = 0;
	char err[512] = "";

	void run() override
	{
		cfg.uri = uri.c_str();
		cfg.node = node.c_str();
		cfg.pool = pool_name.c_str();
		cfg.prefix = prefix.c_str();
		cfg.static_prefix = stat.empty() ? nullptr : stat.c_str();
		rc = gwcore_pgstore_open(&eng, &cfg, err, sizeof(err));
		if (rc == 0)
			note();
	}
};

// The requests a pool queued, as one batch.
struct pg_batch_job final : pg_node_job {
	std::vector<pg_queued> reqs;
	std::vector<gwcore_pgstore_op> ops;
	std::vector<gwcore_pgstore_result> res;
	// The engine's count of rows written before the batch.
	uint64_t changes_before = 0;

	void run() override
	{
		res.assign(reqs.size(), gwcore_pgstore_result{});
		ops.assign(reqs.size(), gwcore_pgstore_op{});
		for (size_t i = 0; i < reqs.size(); i++) {
			ops[i].kind = reqs[i].kind;
			ops[i].owner = reqs[i].owner.c_str();
			ops[i].addr = reqs[i].addr;
			ops[i].wantstatic = reqs[i].wantstatic;
		}
		gwcore_pgstore_submit(eng, ops.data(), res.data(), ops.size());
		note();
	}
};

// One reclaim slice of a pool's node.
struct pg_reclaim_job final : pg_node_job {
	int rc = 0;
	uint64_t reclaimed = 0;
	int more = 0;

	void run() override
	{
		rc = gwcore_pgstore_reclaim(eng, &reclaimed, &more);
		note();
	}
};

struct pg_tick_job final : pg_node_job {
	int rc = 0;

	void run() override
	{
		rc = gwcore_pgstore_tick(eng);
		note();
	}
};

// Give a node's blocks back and end it.
struct pg_close_job final : pg_job {
	gwcore_pgstore *eng = nullptr;

	void run() override
	{
		gwcore_pgstore_close(eng);
		eng = nullptr;
	}
};

} // namespace gwcore::lease_detail

#endif // GW_LEASE_PG_JOBS_H
