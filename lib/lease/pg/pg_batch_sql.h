// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The statements of a batch (pg_batch.cpp), in one place so that the
// benchmark's bare libpq program sends exactly what the store sends. Plain
// C strings: no dependency on the engine. Internal to the store.
#ifndef GW_LEASE_PG_BATCH_SQL_H
#define GW_LEASE_PG_BATCH_SQL_H

namespace gwpg::sql
{

// The node's batch counter raised where its generation is current and
// unexpired ($1 pool, $2 node, $3 generation): no row, no batch.
inline constexpr const char *batch_counter =
        "UPDATE gwlease_nodes SET batches = batches + 1 WHERE pool = $1 AND node = $2 AND "
        "generation = $3 AND expires > clock_timestamp() RETURNING batches, txid_current(), "
        "(extract(epoch FROM now()) * 1000000)::bigint";

// The columns of a lease row as lease_of (pg_batch.h) reads them.
#define GWPG_LEASE_COLUMNS                                                                         \
	"owner, addr, static, block, (extract(epoch FROM taken) * 1000000)::bigint, "              \
	"coalesce(node, ''), coalesce((extract(epoch FROM ends) * 1000000)::bigint, 0), "          \
	"held, coalesce(ends <= now(), false)"

// The leases of the owners ($2) and at the addresses ($3) a batch names.
inline constexpr const char *batch_view =
        "SELECT " GWPG_LEASE_COLUMNS " FROM gwlease_leases WHERE pool = $1 AND (owner = "
        "ANY($2::text[]) OR addr = ANY($3::text[]))";

// The row locks of the blocks of others ($2) whose rows the batch changes,
// taken in one order, and their change counters raised.
inline constexpr const char *lock_blocks = "SELECT idx FROM gwlease_blocks WHERE pool = $1 AND "
                                           "idx = ANY($2::int[]) ORDER BY idx FOR UPDATE";
inline constexpr const char *raise_blocks =
        "UPDATE gwlease_blocks SET changes = changes + 1 WHERE pool = $1 AND idx = "
        "ANY($2::int[])";

// Releases: rows of ($2 owners, $3 addresses) as read.
inline constexpr const char *batch_deletes =
        "DELETE FROM gwlease_leases l USING unnest($2::text[], $3::text[]) AS d(owner, addr) "
        "WHERE l.pool = $1 AND l.owner = d.owner AND l.addr = d.addr RETURNING l.owner";

// New rows ($3 addresses, $4 owners, $5 static, $6 blocks, $7 held) of node
// $2; ends from the database's clock: the lifetime $8 or the hold-down $9.
inline constexpr const char *batch_inserts =
        "INSERT INTO gwlease_leases (pool, addr, owner, static, block, node, held, ends) "
        "SELECT $1, u.a, u.o, u.s, u.b, $2, u.h, CASE WHEN u.h THEN now() + "
        "make_interval(secs => $9::int) WHEN $8::int > 0 THEN now() + make_interval(secs "
        "=> $8::int) END FROM unnest($3::text[], $4::text[], $5::bool[], $6::int[], "
        "$7::bool[]) AS u(a, o, s, b, h) ON CONFLICT DO NOTHING RETURNING owner";

} // namespace gwpg::sql

#endif
