// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The lease store's tables, as the steps from one schema version to the
// next: step v takes a database of version v to version v + 1 (step 0 makes
// the whole version 1 in an empty database). A database is created by
// running every step in order, so a new database and an upgraded one are
// alike. Only ever append a step.
#ifndef GW_LEASE_PG_SCHEMA_H
#define GW_LEASE_PG_SCHEMA_H

// The program name of the version row: a database whose row names another
// program is refused.
inline constexpr const char *gwlease_program = "gwcore-lease";

inline constexpr const char *gwlease_schema_steps[] = {
        // Version 1: pools cut into blocks, the nodes' ownership limits, leases.
        //   pools:  one row per pool; blocks = 2^(block_len - prefix length).
        //   nodes:  generation is new at every registration; the node's blocks
        //           are valid while expires (the database's clock) is ahead.
        //   blocks: owner and generation are NULL while the block is free; a
        //           block counts as owned only while its generation is its
        //           owner's current one and that one has not expired.
        //   leases: an address has one owner, an owner one address per pool;
        //           block is NULL for the static range.
        "CREATE TABLE gwlease_schema (program text NOT NULL, version integer NOT NULL);"
        "INSERT INTO gwlease_schema VALUES ('gwcore-lease', 1);"
        "CREATE SEQUENCE gwlease_generation;"
        "CREATE TABLE gwlease_pools (pool text PRIMARY KEY, prefix text NOT NULL,"
        " static_prefix text NOT NULL, block_len integer NOT NULL, blocks integer NOT NULL);"
        "CREATE TABLE gwlease_nodes (pool text NOT NULL REFERENCES gwlease_pools,"
        " node text NOT NULL, generation bigint NOT NULL, expires timestamptz NOT NULL,"
        " PRIMARY KEY (pool, node));"
        "CREATE TABLE gwlease_blocks (pool text NOT NULL REFERENCES gwlease_pools,"
        " idx integer NOT NULL, owner text, generation bigint, PRIMARY KEY (pool, idx));"
        "CREATE TABLE gwlease_leases (pool text NOT NULL REFERENCES gwlease_pools,"
        " addr text NOT NULL, owner text NOT NULL, static boolean NOT NULL, block integer,"
        " taken timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (pool, addr),"
        " UNIQUE (pool, owner));"
        "CREATE INDEX gwlease_leases_block ON gwlease_leases (pool, block);",
        // Version 2: a change counter per block, raised whenever a node other
        // than the owner writes a lease row of the block (a single lease, a
        // release), so that the owner rebuilds its view; the node that wrote
        // each lease.
        "ALTER TABLE gwlease_blocks ADD COLUMN changes bigint NOT NULL DEFAULT 0;"
        "ALTER TABLE gwlease_leases ADD COLUMN node text;"
        "UPDATE gwlease_schema SET version = 2;",
        // Version 3: a counter of each node's batches, raised in every batch's
        // transaction, so that a node whose connection broke while a batch
        // committed can tell whether it did.
        "ALTER TABLE gwlease_nodes ADD COLUMN batches bigint NOT NULL DEFAULT 0;"
        "UPDATE gwlease_schema SET version = 3;",
        // Version 4: the blocks of an owner found by its name, for the
        // housekeeping that removes the rows of dead nodes owning none.
        "CREATE INDEX gwlease_blocks_owner ON gwlease_blocks (pool, owner);"
        "UPDATE gwlease_schema SET version = 4;",
        // Version 5: leases that end. A lease row's ends (NULL: never) is an
        // instant of the database's clock; held marks a row that is no lease
        // any more but an address held back for its last owner until ends, so
        // that the table's key keeps every node from handing it out. The pool
        // records the lifetime and hold-down it was last attached with. The
        // index finds a block's rows by their end, for the reclaim.
        "ALTER TABLE gwlease_leases ADD COLUMN ends timestamptz;"
        "ALTER TABLE gwlease_leases ADD COLUMN held boolean NOT NULL DEFAULT false;"
        "ALTER TABLE gwlease_pools ADD COLUMN lifetime integer NOT NULL DEFAULT 0;"
        "ALTER TABLE gwlease_pools ADD COLUMN hold_down integer NOT NULL DEFAULT 0;"
        "CREATE INDEX gwlease_leases_ends ON gwlease_leases (pool, block, ends) WHERE ends "
        "IS NOT NULL;"
        "UPDATE gwlease_schema SET version = 5;",
};

#endif
