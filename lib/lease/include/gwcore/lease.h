/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 *
 * gwcore_lease: a lease store beside the pool, so that allocations survive a
 * restart of the gateway process.
 *
 * A store is one database, opened by URI: "sqlite:PATH" (one SQLite file in
 * WAL mode, the embedded default, for one node), or "postgresql://..." (or
 * "postgres://...", a libpq connection URI) for several gateway nodes
 * sharing one pool's address space through one database (see "PostgreSQL"
 * below). Both are used through the calls of this header alike. A store
 * holds named pools. Attaching a pool with its configuration rebuilds an
 * ippool from that configuration and takes every recorded lease of the pool
 * again by a named request, so each owner has the address it had (restore).
 * Leases the configuration can no longer hold are reported, never handed to
 * someone else, and kept or dropped as the caller asks.
 *
 * Allocation and release go through the store, which calls the pool and
 * records the change. An owner is an opaque key of 1 to
 * GWCORE_LEASE_OWNER_MAX bytes (a subscriber identity and bearer, say); it
 * holds at most one lease per pool, and a pool holds one address family. An
 * owner asking again gets the lease it holds (an idempotent retry after a
 * lost answer).
 *
 * Every change (a lease taken, a lease given back) gets a sequence number,
 * one counter per store, increasing by one per change and never reused.
 * Durability modes:
 *   GWCORE_LEASE_SYNC   a change is on disk (committed and synced) before the
 *                       call returns 0. A call that fails changed nothing in
 *                       memory and is not durable; after a failed sync its
 *                       change may still be found on disk at the next open
 *                       (the write may have reached it), never the reverse.
 *   GWCORE_LEASE_GROUP  changes are applied at once in memory and in an open
 *                       transaction; they are made durable together by
 *                       gwcore_lease_flush() or, when an interval is set, by
 *                       the first call at least that long after the oldest
 *                       unflushed change. The flush says which changes it
 *                       covered (every sequence number up to the one it
 *                       gives). A crash loses the unflushed changes, never a
 *                       flushed one.
 * A storage failure (an I/O error, a failed sync, a full disk) is never
 * reported as success, and a change is visible (to a find, to an owner
 * asking again, to a listing) only while it can still become durable: the
 * changes the failed transaction held (in synchronous mode the one change,
 * in group mode the whole unflushed batch) are undone in memory as well
 * (members back in the pool, owners gone, released leases back as they were
 * on disk). Their sequence numbers are the lost changes:
 * gwcore_lease_durable_seq() + 1 up to gwcore_lease_last_seq(), both kept
 * true. A change that failed before it was written gets no number. The
 * store is then failed: every later change and flush, an owner asking again
 * for a lease it was never durably given included, is refused with
 * GWCORE_LEASE_EFAILED (gwcore_lease_errmsg() names the cause) until the
 * store is closed (which returns GWCORE_LEASE_EFAILED) and opened again,
 * which restores what is durable. A failed sync is not retried, as the data
 * it covered may be gone from the page cache; the lost changes may still be
 * found at the next open (their write may have reached the disk), a batch
 * always whole, never an acknowledged change missing.
 *
 * Another client of the database (the sqlite3 shell, a backup) may hold its
 * lock for a while: a call waits for it up to the busy timeout
 * (gwcore_lease_options.busy_timeout_ms, 2 s by default). A change that could
 * not wait is refused with GWCORE_LEASE_EBUSY and changes nothing (nothing
 * taken from the pool, no sequence number given, the store not failed); the
 * next call tries again. In group mode only the first change of a batch
 * waits: the batch holds the lock until it is flushed.
 *
 * PostgreSQL. A pool's dynamic prefix is cut into blocks
 * (gwcore_lease_pool_config.block_len); a node (gwcore_lease_options.node)
 * claims blocks, allocates inside them in memory, and writes every lease as
 * a row of the database, which is the truth: an address has at most one
 * owner because the lease table's key says so. A node holds its blocks under
 * a time-limited ownership (ttl_ms) that gwcore_lease_tick() renews; it stops
 * handing out addresses (fenced) a safety margin before another node may take
 * them over. A change is answered only once the transaction that wrote it
 * has committed: every answer is durable, in either durability mode; the
 * requests submitted while a batch is in flight go together in the next
 * batch (one transaction, one round trip). Every call answers within its
 * bound whatever the server does (request_timeout_ms for each request the
 * store's thread carries out: a batch, a node's tick or close; a blocking
 * call waits for its request at most twice that plus 1 s, as one job of the
 * thread may be ahead of it; the connection wait plus the request bound for
 * an open or an attach): a request that runs out of it, or finds the node fenced, is refused with
 * GWCORE_LEASE_EUNAVAIL and changed nothing that was acknowledged. The pool's
 * own refusals (-1, -200, -204, -211, -220) mean what they mean for
 * SQLite. Owner keys are text for this backend: 1 to GWCORE_LEASE_OWNER_MAX
 * bytes of UTF-8 without NUL (others are refused with GWCORE_LEASE_EINVAL).
 * gwcore_lease_ippool() is NULL (a node holds one ippool per block) and no
 * lease is ever unrestored (nothing is rebuilt from a configuration). The
 * work runs on a thread of the store's own, so that no call of the caller's
 * thread blocks on the network beyond its bound; the caller still uses a
 * store from one thread only.
 *
 * Lifetimes. A pool may give its leases a lifetime
 * (gwcore_lease_pool_config.lifetime_s; 0, the default: a lease lives until
 * it is released). A lease then ends at an instant of the wall clock
 * (gwcore_lease.expires_us), set to now + lifetime when it is taken, when it
 * is renewed (gwcore_lease_renew()) and when its owner allocates again. A
 * lease whose end has passed is expired: find no longer reports it, renew
 * refuses it, its owner allocating again gets it back renewed, and the next
 * gwcore_lease_tick() (due when gwcore_lease_timeout_ms() says) reclaims it:
 * its record goes and its member returns to the pool. A tick reclaims at most
 * GWCORE_LEASE_RECLAIM_SLICE leases (one transaction); while more are due,
 * gwcore_lease_timeout_ms() is 0. gwcore_lease_reclaim() reclaims every
 * expired lease of a pool at once, slice after slice. The ends are stored as
 * wall-clock instants, so they survive a restart; a clock set forward by J
 * ends leases at most J early, a clock set back ends them later by as much,
 * never earlier (SQLite reads the system's clock, or
 * gwcore_lease_options.clock_us; PostgreSQL the database server's).
 * Attaching a pool with a lifetime bounds every recorded lease by it (a lease
 * without an end, or ending later than now + lifetime, ends at now +
 * lifetime); attaching it without one ends none.
 *
 * Hold-down. A pool may hold an address back after its lease ended
 * (released, reclaimed or reconciled) for hold_down_s seconds: no other owner
 * gets it meanwhile (a named request for it is answered as for an address in
 * use), and the same owner allocating again in that time gets the same
 * address back. A held address is recorded (a restart keeps it held), listed
 * by gwcore_lease_foreach() with gwcore_lease.held 1 and expires_us the end
 * of the hold, counted as held (neither free nor a lease) in the statistics,
 * and not found by find_owner/find_addr. Its hold ends at a tick, as a lease
 * is reclaimed; then its member returns to the pool.
 *
 * Each store records, per pool, the definition it was last attached with
 * (prefixes, static part, flags, blacklist, lifetime, hold-down):
 * gwcore_lease_attach_recorded() attaches a pool by it (the tools), and
 * gwcore_lease_check() compares every lease with it and with the others.
 *
 * Event loops. A gateway that must never wait can submit changes
 * (gwcore_lease_submit()) and learn of their completion later: it polls the
 * store's descriptor (gwcore_lease_fd(), for reading) with the timeout
 * gwcore_lease_timeout_ms() gives, calls gwcore_lease_process() when either
 * fires, and takes completions with gwcore_lease_next_completion(). The blocking
 * calls (alloc, release, find, flush, tick) do the same for one request.
 *
 * The SQLite store takes no thread of its own: one thread per store, as the pool.
 * Results are 0 or negative. The refusals of the pool (ippool_newip(): -1,
 * -200, -204, -211, -220) pass through unchanged; the store's own results are
 * the GWCORE_LEASE_E* constants, all below -1000. gwcore_lease_strerror()
 * names every result; gwcore_lease_errmsg() gives the detail of the store's
 * last failure (the database's own message, the path, the offending value).
 */
#ifndef GW_LEASE_H
#define GW_LEASE_H

#include <stddef.h>
#include <stdint.h>

#include <gwcore/in46_addr.h>
#include <gwcore/ippool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest owner key in bytes; every length from 1 up to it is accepted. */
#define GWCORE_LEASE_OWNER_MAX 128
/* Longest pool name in bytes; a name is 1 to this many bytes 0x21..0x7e. */
#define GWCORE_LEASE_POOL_NAME_MAX 64
/* Longest node name (PostgreSQL) in bytes, 0x21..0x7e as a pool name. */
#define GWCORE_LEASE_NODE_MAX 64
/* Longest lease lifetime in seconds (365 days); 0 is no lifetime. */
#define GWCORE_LEASE_LIFETIME_MAX 31536000u
/* Longest hold-down in seconds (one day); 0 is none. */
#define GWCORE_LEASE_HOLD_DOWN_MAX 86400u
/* The most leases and holds one tick ends: one slice, one transaction. */
#define GWCORE_LEASE_RECLAIM_SLICE 1024u

/* The store's own results (the pool's refusals pass through as they are). */
/* Bad argument: NULL where a value is needed, an owner key empty or too long, a bad name. */
#define GWCORE_LEASE_EINVAL -1001
/* The URI is not "sqlite:PATH" or "postgresql://..." (or "postgres://..."). */
#define GWCORE_LEASE_EURI -1002
/* Not served by this store's backend (a listing of blocks on SQLite, say). */
#define GWCORE_LEASE_ENOTSUP -1003
/* The file or server cannot be opened, created or written (path, permission, space, a
 * symbolic link at the path), or the file is missing or empty and creating was not asked. */
#define GWCORE_LEASE_EOPEN -1004
/* The file is not a lease store: another format, another schema, or corrupt. */
#define GWCORE_LEASE_EFORMAT -1005
/* A storage operation failed (I/O error, failed sync, full disk); the store is now failed. */
#define GWCORE_LEASE_EIO -1006
/* The store failed earlier; close it and open it again. */
#define GWCORE_LEASE_EFAILED -1007
/* The pool configuration does not fit the store's pool: the other address family. */
#define GWCORE_LEASE_EFAMILY -1008
/* The pool's configuration was refused by ippool_new() (reason in gwcore_lease_errmsg()). */
#define GWCORE_LEASE_EPOOL -1009
/* No such lease (release or find of an owner or address that holds none). */
#define GWCORE_LEASE_ENOENT -1010
/* A pool of that name is attached already, another writer holds the store, or another client
 * held the database's lock past the busy timeout (the change was refused, nothing changed). */
#define GWCORE_LEASE_EBUSY -1011
/* Out of memory. */
#define GWCORE_LEASE_ENOMEM -1012
/* The named address is held by a kept lease the pool could not restore. */
#define GWCORE_LEASE_EHELD -1013
/* PostgreSQL: the server did not answer within the request bound, or the node holds no valid
 * ownership (fenced): nothing acknowledged was changed; try again. */
#define GWCORE_LEASE_EUNAVAIL -1014

/* Durability modes (see above). */
#define GWCORE_LEASE_SYNC  0
#define GWCORE_LEASE_GROUP 1

struct gwcore_lease_store;
struct gwcore_lease_pool;

/*
 * Options of gwcore_lease_open(). Versioned: size is sizeof the caller's
 * record, so fields can be added at the end compatibly; fields beyond size
 * take their defaults. gwcore_lease_options_init() fills the defaults.
 */
struct gwcore_lease_options {
	/* sizeof(struct gwcore_lease_options) as the caller was built; at least up to interval_ms.
	 */
	size_t size;
	/* GWCORE_LEASE_SYNC (default) or GWCORE_LEASE_GROUP. */
	int durability;
	/* Group commit: flush at the first call this many milliseconds after the oldest unflushed
	 * change; 0 (default) only at gwcore_lease_flush(). */
	uint32_t interval_ms;
	/* 1: create the store when the file does not exist or is empty (0 bytes); 0 (default,
	 * also for a record too short to hold this field): refuse both with GWCORE_LEASE_EOPEN,
	 * as a store whose file was lost or emptied is not a new empty store. Never over a
	 * write-ahead log ("PATH-wal") left with content beside a missing or empty file. */
	int create;
	/* 1: open for reading only (the tools' listing), taking no writer's lock: changes and
	 * attach are refused with GWCORE_LEASE_EINVAL; 0 (default). */
	int read_only;
	/* How long a call waits for a lock another client of the database holds (the sqlite3
	 * shell, a backup), in milliseconds, before it is refused with GWCORE_LEASE_EBUSY:
	 * 0..60000, default 2000, below the 3 s after which a peer sends a request again. */
	uint32_t busy_timeout_ms;
	/* PostgreSQL only (a sqlite: store refuses them set, with GWCORE_LEASE_EINVAL): */
	/* This node's name, 1..GWCORE_LEASE_NODE_MAX bytes 0x21..0x7e; needed to attach a pool
	 * (a read-only store, for listings, needs none). */
	const char *node;
	/* The ownership limit of the node's blocks in milliseconds, 300..86400000; 0: 10000. */
	uint32_t ttl_ms;
	/* Claim a further block when fewer members than this are free; 0: none in advance. */
	uint32_t low_water;
	/* The wait for the server at open and at each reconnection, in seconds; 0: 5. */
	uint32_t connect_timeout_s;
	/* The bound of each request in milliseconds, 100..600000; 0: 1500 (below the 3 s after
	 * which a peer sends a session request again). */
	uint32_t request_timeout_ms;
	/* SQLite only (a postgresql:// store decides by the database's clock and refuses it set):
	 * the wall clock lifetimes and hold-downs are read on, in microseconds since 1970 (UTC),
	 * called with clock_ctx; NULL (default): the system's clock (CLOCK_REALTIME). */
	int64_t (*clock_us)(void *clock_ctx);
	void *clock_ctx;
};

/* A pool's configuration, as ippool_new() takes it, under a name. */
struct gwcore_lease_pool_config {
	/* sizeof(struct gwcore_lease_pool_config) as the caller was built. */
	size_t size;
	/* The pool's name in the store: 1..GWCORE_LEASE_POOL_NAME_MAX bytes 0x21..0x7e,
	 * NUL-terminated. */
	const char *name;
	/* Dynamic prefix or NULL; static range or NULL; at least one, both of one family. */
	const struct in46_prefix *dyn;
	const struct in46_prefix *stat;
	/* IPPOOL_SKIP_* flags. */
	int flags;
	/* blacklist_size entries (NULL when 0), as ippool_new() takes them. */
	const struct in46_prefix *blacklist;
	size_t blacklist_size;
	/* Leases the configuration cannot hold: 1 keep them recorded (and their addresses held), 0
	 * drop them. */
	int keep_unrestorable;
	/* PostgreSQL only (0 on SQLite): the prefix length of one block, the dynamic prefix's
	 * length..32 (IPv4) or ..64 (IPv6), cutting it into at most 65536 blocks. The flags, the
	 * blacklist and keep_unrestorable are SQLite's only: a postgresql:// store refuses them
	 * set. */
	unsigned block_len;
	/* Seconds a lease lives from its allocation or last renewal, 1..GWCORE_LEASE_LIFETIME_MAX;
	 * 0 (default, also for a record too short to hold it): until released. */
	uint32_t lifetime_s;
	/* Seconds an address is held back for its last owner after its lease ended,
	 * 0..GWCORE_LEASE_HOLD_DOWN_MAX; 0 (default): none. Out of range: GWCORE_LEASE_EINVAL. */
	uint32_t hold_down_s;
};

/* One lease as the store records it. */
struct gwcore_lease {
	/* The pool's name, NUL-terminated. */
	char pool[GWCORE_LEASE_POOL_NAME_MAX + 1];
	/* 1..GWCORE_LEASE_OWNER_MAX. */
	size_t owner_len;
	/* The owner key's owner_len bytes; the rest is zero. */
	uint8_t owner[GWCORE_LEASE_OWNER_MAX];
	/* The member's address as the pool gives it: len 4 (IPv4), 8 (an IPv6 /64), 16 (a static
	 * IPv6 address). */
	struct in46_addr addr;
	/* 1 for a static member, 0 for a dynamic one. */
	int is_static;
	/* When it was taken: microseconds since 1970 (UTC, the system clock). */
	int64_t taken_us;
	/* The sequence number of the change that last wrote it (took it, renewed it, or, for a held
	 * address, ended its lease); at least 1. On PostgreSQL the number this store handle gave
	 * the change, 0 for a lease read from the database. */
	uint64_t seq;
	/* PostgreSQL: the node that wrote it ("" when unknown); "" on SQLite. */
	char node[GWCORE_LEASE_NODE_MAX + 1];
	/* When the lease ends, microseconds since 1970 (UTC); 0: never (a pool without a
	 * lifetime). For a held address, when its hold ends. */
	int64_t expires_us;
	/* 1: not a lease but an address held back for owner after its lease ended (hold-down);
	 * 0: a lease. */
	int held;
};

/* What a flush made durable. */
struct gwcore_lease_flush_info {
	/* Changes made durable by this flush (0 when there was nothing to flush). */
	uint64_t count;
	/* Every change with a sequence number up to this one is durable (0: none yet). */
	uint64_t durable_seq;
};

/* A lease the attached configuration could not hold, and why. */
struct gwcore_lease_unrestored {
	struct gwcore_lease lease;
	/* The pool's refusal of the named request (ippool_newip() result), or -1 when it gave
	 * another address. */
	int cause;
	/* 1 when kept recorded (its address held back), 0 when dropped from the store. */
	int kept;
};

/* Counts of one pool's recorded leases. */
struct gwcore_lease_pool_stats {
	/* sizeof(struct gwcore_lease_pool_stats) as the caller was built. */
	size_t size;
	char pool[GWCORE_LEASE_POOL_NAME_MAX + 1];
	/* 4 or 6. */
	int family;
	/* The configuration last attached, as text ("10.0.0.0/8 static=... flags=...
	 * blacklist=..."). */
	char config[512];
	/* Recorded leases: dynamic, static. */
	uint64_t dynamic_leases;
	uint64_t static_leases;
	/* Oldest and newest taken_us among them; 0 without leases. */
	int64_t oldest_us;
	int64_t newest_us;
	/* PostgreSQL (0 on SQLite): the block length, the blocks the prefix is cut into, those a
	 * node claimed, the nodes whose ownership runs. config is then "PREFIX static=RANGE|-
	 * block=/LEN". */
	unsigned block_len;
	uint32_t blocks;
	uint32_t blocks_owned;
	uint32_t nodes_live;
	/* The recorded lifetime and hold-down in seconds (0: none). */
	uint32_t lifetime_s;
	uint32_t hold_down_s;
	/* Addresses held down now (not counted among the leases above), and leases past their
	 * end not yet reclaimed (counted above). */
	uint64_t held;
	uint64_t expired;
	/* Of this store handle since it was opened, for this pool (0 when attached through
	 * another): leases renewed (renew, or an owner allocating again, with a lifetime), and
	 * expired leases reclaimed. */
	uint64_t renewed;
	uint64_t reclaimed;
};

/* A block of a PostgreSQL pool (gwcore_lease_foreach_block()). */
struct gwcore_lease_block {
	char pool[GWCORE_LEASE_POOL_NAME_MAX + 1];
	/* The block's addresses. */
	struct in46_prefix prefix;
	/* Its number within the pool's prefix, from 0. */
	uint32_t index;
	/* The node that claimed it, "" when free. */
	char node[GWCORE_LEASE_NODE_MAX + 1];
	/* Lease rows in it. */
	uint64_t leases;
	/* GWCORE_LEASE_BLOCK_*. */
	int state;
};
/* Claimed by a node whose ownership runs. */
#define GWCORE_LEASE_BLOCK_LIVE 0
/* Claimed by a node whose ownership ran out: another node may take it over. */
#define GWCORE_LEASE_BLOCK_EXPIRED 1
/* Claimed by no node. */
#define GWCORE_LEASE_BLOCK_FREE 2

/* What a store handle did and holds (gwcore_lease_get_stats()). */
struct gwcore_lease_store_stats {
	/* sizeof(struct gwcore_lease_store_stats) as the caller was built. */
	size_t size;
	/* Changes made through this handle, and the transactions (flushes, batches) that made them
	 * durable. */
	uint64_t changes;
	uint64_t batches;
	/* PostgreSQL (0 on SQLite): the node's current generation (0 while it holds none), the
	 * blocks it owns, their members and free members, free blocks claimed, expired blocks of
	 * other nodes taken over, ownerships lost, connections made again after a loss. */
	int64_t generation;
	uint32_t blocks;
	uint64_t members;
	uint64_t free;
	uint64_t claims;
	uint64_t takeovers;
	uint64_t fenced;
	uint64_t reconnects;
	/* 1 while the node holds no valid ownership. */
	int is_fenced;
	/* Over the pools attached through this handle: leases renewed and expired leases
	 * reclaimed since the store was opened (counts), addresses held down now, leases past
	 * their end not yet reclaimed, and the oldest lease's taken_us (0 without leases). */
	uint64_t renewed;
	uint64_t reclaimed;
	uint64_t held;
	uint64_t expired;
	int64_t oldest_us;
	/* SQLite (0 on PostgreSQL): changes in the store's change log not yet folded into its
	 * lease snapshot (see gwcore_lease_compact()), and the compactions this handle completed
	 * (each a pass over every attached pool's leases). */
	uint64_t log_changes;
	uint64_t compactions;
};

/* Kinds of submitted request. */
#define GWCORE_LEASE_REQ_ALLOC   1
#define GWCORE_LEASE_REQ_RELEASE 2
#define GWCORE_LEASE_REQ_RENEW   3

/* A change submitted for an event loop (gwcore_lease_submit()). */
struct gwcore_lease_request {
	/* sizeof(struct gwcore_lease_request) as the caller was built. */
	size_t size;
	/* GWCORE_LEASE_REQ_ALLOC, _RELEASE or _RENEW. */
	int kind;
	/* An attached pool of the store. */
	struct gwcore_lease_pool *pool;
	/* The owner key: owner_len bytes, copied at submit. */
	const void *owner;
	size_t owner_len;
	/* ALLOC: the request as gwcore_lease_alloc() takes it, and wantstatic. */
	struct in46_addr addr;
	int wantstatic;
	/* The caller's, given back with the completion. */
	void *user;
};

/* The outcome of a submitted request. */
struct gwcore_lease_completion {
	/* The number gwcore_lease_submit() gave the request. */
	uint64_t ticket;
	/* The request's user pointer. */
	void *user;
	/* As gwcore_lease_alloc(), gwcore_lease_release() or gwcore_lease_renew() would have
	 * answered. */
	int result;
	/* The lease, when result is 0. */
	struct gwcore_lease lease;
	/* When result is not 0, why: one line (the store's detail, as gwcore_lease_errmsg() would
	 * give it for a blocking call, or the result's gwcore_lease_strerror() text). */
	char text[128];
};

/* A visitor of leases (gwcore_lease_foreach(), gwcore_lease_reconcile()): a non-zero result stops
 * the walk. */
typedef int (*gwcore_lease_visit_fn)(const struct gwcore_lease *lease, void *ctx);

/* Fill *opts with the defaults (size set, synchronous, no interval, no creating, read-write,
 * a 2 s busy timeout; for PostgreSQL no node and every bound at its default). */
void gwcore_lease_options_init(struct gwcore_lease_options *opts);

/*
 * Open the store at uri with opts (NULL: the defaults, which do not create).
 * On success *store is the store, the caller's until gwcore_lease_close(),
 * and the result is 0.
 *
 * "sqlite:PATH": the file is checked before anything is written to it or
 * beside it (its header read from the file, and, when no write-ahead log
 * lies beside it, the whole file checked by a connection that writes
 * nothing): a refused file stays byte for byte as it was, and no -wal, -shm
 * or -journal file is left beside it. A symbolic link at PATH is never
 * followed. A new store (opts->create) is created with mode 0600 whatever
 * the umask, and SQLite gives its -wal and -shm the same mode; an existing
 * file keeps its mode. A file of the earlier schema version 1 is brought to
 * the current version at its first open for writing (a reader reads it as it
 * is).
 *
 * Several stores of one file in a process (a writer and readers) share the
 * store's one descriptor of the file, closed with the last of them, since
 * closing any descriptor of a file drops every POSIX lock the process holds
 * on it, SQLite's included: a writer without its lock can have its
 * write-ahead log checkpointed and deleted under it by another process.
 * The caller's own descriptor of the file, or any access to it in the same
 * process other than through SQLite (a copy, a checksum), drops those locks
 * the same way when closed: the caller must not open the file itself while
 * a store of it is open (copy it from another process, or with SQLite's
 * backup interface).
 *
 * Failures, *store set to NULL, nothing created or changed:
 *   GWCORE_LEASE_EINVAL  store or uri NULL, opts->size too small, a bad mode,
 *                        busy_timeout_ms above 60000;
 *   GWCORE_LEASE_EURI    an unknown scheme or an empty path;
 *   GWCORE_LEASE_EINVAL  also: an option of the other backend set (node,
 *                        ttl_ms, low_water, connect_timeout_s or
 *                        request_timeout_ms on sqlite:; busy_timeout_ms
 *                        other than 2000 or interval_ms on postgresql://),
 *                        named by gwcore_lease_errmsg();
 *   GWCORE_LEASE_EOPEN   the file cannot be opened or created (missing
 *                        folder, no permission, read-only, a symbolic link
 *                        at the path: "PATH: a symbolic link: refused ..."),
 *                        or does not exist or is empty and opts->create is 0
 *                        ("PATH does not exist (...); create it explicitly",
 *                        "PATH is empty: not a lease store (a lost or
 *                        truncated store is not recreated)"), or is missing
 *                        or empty beside a write-ahead log with content;
 *   GWCORE_LEASE_EFORMAT the file is not a lease store (not a SQLite
 *                        database, a database of another application, a
 *                        newer schema version, a schema not exactly the
 *                        store's, damaged, a version-1 file whose rows break
 *                        the current schema);
 *   GWCORE_LEASE_EBUSY   another process, or another store of this one,
 *                        holds the store for writing;
 *   GWCORE_LEASE_ENOMEM.
 */
int gwcore_lease_open(struct gwcore_lease_store **store, const char *uri,
                      const struct gwcore_lease_options *opts);
/*
 * "postgresql://...": connects within connect_timeout_s and checks the
 * database's tables, writing nothing (this program's schema, of this or an
 * older version; none at all only with opts->create, else refused with
 * GWCORE_LEASE_EOPEN). The first attach brings an older schema to the
 * current one, or makes it, once the pool's configuration was checked, so
 * that a refused attach leaves the database as it was.
 * The server's own refusal (a password, a role, a database, pg_hba.conf) is
 * the message, at once. Results as above: GWCORE_LEASE_EOPEN (no server
 * within the wait, refused, no schema), GWCORE_LEASE_EFORMAT (another
 * program's schema, a newer version).
 */

/*
 * Flush what is pending (group commit), detach every pool (freeing its
 * ippool), close the database and free the store. NULL does nothing and
 * gives 0. Returns 0 when everything given is durable; GWCORE_LEASE_EIO when
 * the final flush failed (its changes, durable_seq + 1 up to last_seq, are
 * lost); GWCORE_LEASE_EFAILED when the store had failed earlier, pending
 * changes or not (the changes of the failed transaction are lost). The store
 * is freed in every case. SQLite: after the flush, the change log is folded
 * into the snapshot (as gwcore_lease_compact(), without giving pages back),
 * so that the next open reads the snapshot alone: this takes about as long
 * as writing every lease once (about a second for 10^6 leases here); should
 * it fail, nothing durable is lost and the next open reads the log.
 */
int gwcore_lease_close(struct gwcore_lease_store *store);

/*
 * Attach the pool cfg->name with its configuration, rebuilding its ippool
 * and restoring its recorded leases (a pool not yet in the store is created,
 * empty). The configuration may differ from the last one attached; it is
 * recorded as the pool's configuration. Every recorded lease is taken again
 * by a named request for its address (static or dynamic as recorded); one
 * the pool refuses, or answers with another address, is unrestored: logged
 * (one line each, under DIP at level 5: "Lease of <owner> on <address> not
 * restored: <reason>") and listed by gwcore_lease_unrestored_at(); with
 * cfg->keep_unrestorable it stays recorded and its address is never handed
 * to another owner, else it is deleted (durably, before this returns).
 * Rows no store writes are damage, refused with GWCORE_LEASE_EFORMAT and
 * never taken for unrestorable leases: an address recorded for two owners
 * ("lease store damaged: ADDRESS recorded for two owners, A and B"), an
 * owner with two leases, an address of the other family.
 * On success *pool is the attached pool, valid until the store is closed, and
 * the result is 0. Failures, *pool set to NULL, store unchanged:
 *   GWCORE_LEASE_EINVAL  a NULL argument, a bad name, cfg->size too small,
 *                        neither prefix given, prefixes of two families;
 *   GWCORE_LEASE_EBUSY   a pool of that name is attached already, or another
 *                        client held the database's lock past the busy
 *                        timeout (nothing recorded, the store not failed);
 *   GWCORE_LEASE_EFAMILY the store's pool of that name is of the other family;
 *   GWCORE_LEASE_EPOOL   ippool_new() refused the configuration;
 *   GWCORE_LEASE_EFORMAT the recorded leases are damaged (above);
 *   GWCORE_LEASE_EIO, GWCORE_LEASE_EFAILED, GWCORE_LEASE_ENOMEM.
 */
int gwcore_lease_attach(struct gwcore_lease_store *store,
                        const struct gwcore_lease_pool_config *cfg,
                        struct gwcore_lease_pool **pool);

/*
 * Give owner (owner_len bytes) a member of pool for request (as
 * ippool_newip() takes it: a named address, or 0.0.0.0 / :: for any) and
 * record the lease. An owner that holds a lease of the pool gets that lease
 * back unchanged (no new change, whatever the request), result 0, or, when
 * the pool has a lifetime, renewed (a change, as gwcore_lease_renew()); so
 * does an owner whose lease expired and is not reclaimed yet, or whose
 * address is held down for it. When out is not NULL the lease is stored
 * through it.
 * Results:
 *   0                    the lease (new, or the one held);
 *   -1, -200, -204, -211, -220  refused by the pool (ippool_newip()), nothing changed
 *                        (a request of the other family included: -220, or -1
 *                        for a static one);
 *   GWCORE_LEASE_EHELD   a static request names the address of a kept
 *                        unrestored lease, or an address inside its /64 (a
 *                        named dynamic request for it is served another
 *                        address, as for any address in use);
 *   GWCORE_LEASE_EBUSY   another client held the database's lock past the
 *                        busy timeout: nothing changed, try again;
 *   GWCORE_LEASE_EINVAL  NULL pool/request/owner, owner_len 0 or above
 *                        GWCORE_LEASE_OWNER_MAX, a request of length other than 4 or 16;
 *   GWCORE_LEASE_EIO     storage failed (the store is now failed); the change,
 *                        and in group mode the unflushed batch, is undone in
 *                        memory;
 *   GWCORE_LEASE_EFAILED the store failed earlier (an owner holding a durable
 *                        lease still gets it back);
 *   GWCORE_LEASE_ENOMEM.
 */
int gwcore_lease_alloc(struct gwcore_lease_pool *pool, const void *owner, size_t owner_len,
                       const struct in46_addr *request, int wantstatic, struct gwcore_lease *out);

/*
 * Give back the lease owner holds in pool (an expired one not yet reclaimed
 * included): the member returns to the pool and the lease is deleted (a
 * change); with a hold-down the address is held for owner instead (the
 * record stays, held, until the hold ends). A kept unrestored lease gives back the
 * member held for its address too. When out is not NULL the lease given back
 * is stored through it, with seq the number of the change that gave it back.
 * Results: 0; GWCORE_LEASE_ENOENT (owner holds none); GWCORE_LEASE_EINVAL;
 * GWCORE_LEASE_EBUSY (another client's lock outlasted the busy timeout:
 * nothing changed); GWCORE_LEASE_EIO (the store is now failed; the lease is
 * held as before, and in group mode the unflushed batch is undone);
 * GWCORE_LEASE_EFAILED.
 */
int gwcore_lease_release(struct gwcore_lease_pool *pool, const void *owner, size_t owner_len,
                         struct gwcore_lease *out);

/*
 * The lease owner holds in pool (find_owner), or the lease on addr (the
 * member holding it as ippool_getip() finds it, or a kept unrestored lease
 * with that address) (find_addr), stored through out. Nothing changes.
 * Results: 0; GWCORE_LEASE_ENOENT; GWCORE_LEASE_EINVAL.
 */
int gwcore_lease_find_owner(const struct gwcore_lease_pool *pool, const void *owner,
                            size_t owner_len, struct gwcore_lease *out);
int gwcore_lease_find_addr(const struct gwcore_lease_pool *pool, const struct in46_addr *addr,
                           struct gwcore_lease *out);

/*
 * Make every pending change of the store durable (group commit; in
 * synchronous mode there is never anything pending). When info is not NULL
 * it says how many changes this flush covered and up to which sequence
 * number everything is durable. Results: 0; GWCORE_LEASE_EINVAL (store NULL);
 * GWCORE_LEASE_EBUSY (the commit found the database locked by another client
 * past the busy timeout: the batch stays pending for the next flush);
 * GWCORE_LEASE_EIO (the pending changes are lost: not durable, undone in
 * memory, their numbers durable_seq + 1 up to gwcore_lease_last_seq(); info
 * says count 0 and the durable_seq before; the store is now failed);
 * GWCORE_LEASE_EFAILED.
 */
int gwcore_lease_flush(struct gwcore_lease_store *store, struct gwcore_lease_flush_info *info);

/*
 * Flush when an interval is set and the oldest pending change is at least
 * that old; then end one slice (at most GWCORE_LEASE_RECLAIM_SLICE) of the
 * expired leases and ended holds of the attached pools (each a change,
 * durable as any: in synchronous mode committed by this call); for an event
 * loop's timer (gwcore_lease_timeout_ms()). Results and info as
 * gwcore_lease_flush() (count 0 when nothing was due), the failures of a
 * reclaim as those of a release.
 */
int gwcore_lease_tick(struct gwcore_lease_store *store, struct gwcore_lease_flush_info *info);

/*
 * SQLite: fold the change log into the lease snapshot now, whole, and free the
 * space both took, then make the file's write-ahead log small again. A store
 * on SQLite records a batch of changes by appending it to a change log (one
 * record per pool and batch), and folds the log into a snapshot of every
 * pool's leases in slices that ride on later commits, a bounded amount each
 * (docs: "How the SQLite store writes"): it needs no call of this. This call
 * is for an operator or a benchmark that wants the file at its smallest now;
 * it commits what is pending first (as gwcore_lease_flush()) and may take as
 * long as writing every lease once. Pools recorded but not attached through
 * this handle keep their log records. Results: 0; GWCORE_LEASE_EINVAL;
 * GWCORE_LEASE_ENOTSUP (a postgresql:// store: the database keeps its own
 * space); the failures of gwcore_lease_flush().
 */
int gwcore_lease_compact(struct gwcore_lease_store *store);

/*
 * Extend the lease owner holds in pool by the pool's lifetime from now (a
 * change). A pool without a lifetime changes nothing and answers 0. When out
 * is not NULL the lease is stored through it.
 * Results: 0; GWCORE_LEASE_ENOENT (owner holds no lease, or an expired one,
 * or only a held address: allocate again); GWCORE_LEASE_EINVAL; and as
 * gwcore_lease_release(): GWCORE_LEASE_EBUSY, _EIO, _EFAILED, _EUNAVAIL.
 */
int gwcore_lease_renew(struct gwcore_lease_pool *pool, const void *owner, size_t owner_len,
                       struct gwcore_lease *out);

/*
 * Reclaim now every expired lease of pool and end every hold that ran out,
 * slice after slice (each as a tick's). *count (when not NULL) is the number
 * of leases reclaimed (ended holds not counted). Results: 0; GWCORE_LEASE_EINVAL;
 * the failures of gwcore_lease_release() (*count then says how many were
 * reclaimed before).
 */
int gwcore_lease_reclaim(struct gwcore_lease_pool *pool, uint64_t *count);

/*
 * Attach the pool the store records under name with the definition it was
 * last attached with (for the tools: reconcile, repair). Results as
 * gwcore_lease_attach(); GWCORE_LEASE_ENOENT when the store records no pool
 * of that name.
 */
int gwcore_lease_attach_recorded(struct gwcore_lease_store *store, const char *name,
                                 struct gwcore_lease_pool **pool);

/*
 * Reconcile pool with the sessions alive: release (as gwcore_lease_release())
 * every lease of the pool (expired or kept unrestored included; held
 * addresses are no leases) whose owner live() does not call alive. live()
 * answers 1 for alive, 0 for not, a negative value to stop (returned,
 * nothing more released); owners are compared byte for byte. live() is asked
 * about every lease, in the walk of the pool's leases, before the first is
 * released, so that its stop releases nothing; a lease gone meanwhile (on
 * PostgreSQL, released by another node) is skipped. report (when
 * not NULL) is called with each lease released, or, with dry_run, each lease
 * that would be, and nothing changes. *count (when not NULL) is their number.
 * Results: 0; GWCORE_LEASE_EINVAL (NULL pool or live); the failures of
 * gwcore_lease_release() and of gwcore_lease_foreach() (the leases released
 * before stay released; *count says how many); live()'s or report's
 * negative result.
 */
typedef int (*gwcore_lease_live_fn)(const void *owner, size_t owner_len, void *ctx);
int gwcore_lease_reconcile(struct gwcore_lease_pool *pool, gwcore_lease_live_fn live,
                           void *live_ctx, int dry_run, gwcore_lease_visit_fn report,
                           void *report_ctx, uint64_t *count);

/* Kinds of finding of gwcore_lease_check(). */
/* A lease outside the recorded prefixes (its pool's dynamic prefix and static range). */
#define GWCORE_LEASE_FINDING_OUTSIDE 1
/* A lease on an address of the recorded blacklist. */
#define GWCORE_LEASE_FINDING_BLACKLISTED 2
/* An owner with two leases of one family (other: the second one, of another pool). */
#define GWCORE_LEASE_FINDING_TWO_LEASES 3
/* One address with two owners: leases of two pools on one address, or a static IPv6 address
 * inside another owner's /64 (other: the other lease). */
#define GWCORE_LEASE_FINDING_TWO_OWNERS 4
/* A static lease in the dynamic prefix, outside the static range. */
#define GWCORE_LEASE_FINDING_STATIC_IN_DYNAMIC 5
/* A dynamic lease in the static range, outside the dynamic prefix. */
#define GWCORE_LEASE_FINDING_DYNAMIC_IN_STATIC 6
/* A lease past its end, not reclaimed. */
#define GWCORE_LEASE_FINDING_EXPIRED 7
/* A lease kept recorded though the pool's configuration could not restore it, for a cause
 * none of OUTSIDE, BLACKLISTED, STATIC_IN_DYNAMIC and DYNAMIC_IN_STATIC names (see
 * gwcore_lease_check()). */
#define GWCORE_LEASE_FINDING_UNRESTORABLE 8

/* One finding of gwcore_lease_check(). */
struct gwcore_lease_finding {
	/* GWCORE_LEASE_FINDING_*. */
	int kind;
	/* The lease found wrong. */
	struct gwcore_lease lease;
	/* TWO_LEASES, TWO_OWNERS: the other lease (has_other 1); else zero. */
	struct gwcore_lease other;
	int has_other;
	/* One line saying what is wrong, as the tool prints it. */
	char text[256];
	/* 1 when the repair fixed it (reclaimed or dropped), 0 otherwise. */
	int repaired;
};

/*
 * Compare every recorded lease of pool_name (NULL: every pool) with the
 * definition its pool was last attached with and with the other leases of
 * the store, and call report (when not NULL) with each finding, in pool and
 * address order. Without repair nothing changes (a read-only store will do).
 * With repair, expired leases are reclaimed, and each other finding is
 * passed to confirm (when not NULL), whose answer 1 drops the lease (released
 * as by gwcore_lease_release()); each finding is then reported with repaired
 * set. Repairing attaches the pool by its recorded definition, unless it is
 * attached through this store already. *findings (when not NULL) is the
 * number of findings, repaired or not.
 * A lease has at most one finding about its place in the definition, the
 * first that applies of: OUTSIDE (in neither the dynamic prefix nor the
 * static range), BLACKLISTED, STATIC_IN_DYNAMIC, DYNAMIC_IN_STATIC, and
 * UNRESTORABLE (a dynamic lease on the first or last address, or /64, that
 * the flags leave out; or a lease that a pool attached through this handle
 * lists as kept unrestored). A kept lease the definition cannot restore
 * because it lies outside the ranges is thus found as OUTSIDE, once. Besides
 * that: TWO_LEASES for each other lease of its owner of the same family in
 * another pool, TWO_OWNERS for each lease of another owner on its address
 * (the same address, or a static IPv6 address and the /64 holding it, in any
 * pool), each found for both leases of the pair; EXPIRED for a lease past its
 * end by the store's clock (the options' clock on SQLite, the server's on
 * PostgreSQL). Addresses held down are no leases and give no finding. Each
 * text starts "pool NAME: lease of OWNER on ADDRESS" (OWNER as gwpool's
 * listings write it, cut at 80 characters; a dynamic IPv6 lease as its /64).
 * Repair: EXPIRED is repaired by reclaiming the pool's expired leases, never
 * asked about; a finding whose lease (or, for a pair, either lease) is gone
 * by the repair so far is repaired without asking.
 * Results: 0 (whether or not something was found); GWCORE_LEASE_EINVAL
 * (also: repair on a store opened read-only, from attaching its pool);
 * GWCORE_LEASE_ENOENT (no pool of that name recorded); the failures of
 * gwcore_lease_foreach(), of gwcore_lease_attach_recorded() and of
 * gwcore_lease_release(); report's or confirm's negative result.
 */
typedef int (*gwcore_lease_finding_fn)(const struct gwcore_lease_finding *finding, void *ctx);
int gwcore_lease_check(struct gwcore_lease_store *store, const char *pool_name, int repair,
                       gwcore_lease_finding_fn confirm, gwcore_lease_finding_fn report, void *ctx,
                       uint64_t *findings);

/*
 * The Prometheus text exposition of the store's statistics and of every pool
 * it records (gwcore_lease_get_stats(), gwcore_lease_foreach_pool()),
 * written to dst as snprintf() does: at most dstlen bytes with the final NUL,
 * *needed (when not NULL) the length of the whole text without it (the text
 * was cut when it is dstlen or more). Results: 0; GWCORE_LEASE_EINVAL (NULL
 * store, dst NULL with dstlen not 0); the failures of
 * gwcore_lease_foreach_pool().
 */
int gwcore_lease_format_metrics(struct gwcore_lease_store *store, char *dst, size_t dstlen,
                                size_t *needed);

/* The highest sequence number made durable so far (0: none); 0 for NULL. */
uint64_t gwcore_lease_durable_seq(const struct gwcore_lease_store *store);

/* The highest sequence number given to a change so far (0: none); 0 for NULL. */
uint64_t gwcore_lease_last_seq(const struct gwcore_lease_store *store);

/*
 * The attached pool's ippool, rebuilt at attach and kept in step with the
 * store, for reading (statistics, a walk, a lookup). The caller must not
 * allocate or release through it. NULL for NULL.
 */
const struct ippool *gwcore_lease_ippool(const struct gwcore_lease_pool *pool);

/* The number of unrestored leases found at attach; 0 for NULL. */
size_t gwcore_lease_unrestored_count(const struct gwcore_lease_pool *pool);

/*
 * The index-th unrestored lease found at attach (index below
 * gwcore_lease_unrestored_count()), stored through out.
 * Results: 0; GWCORE_LEASE_EINVAL (NULL argument or index out of range).
 */
int gwcore_lease_unrestored_at(const struct gwcore_lease_pool *pool, size_t index,
                               struct gwcore_lease_unrestored *out);

/*
 * Call fn for every recorded lease of the store, durable or pending, pool by
 * pool in name order, within a pool in address order; pool_name NULL for
 * every pool, else only that one (no lease when it does not exist). The
 * store need not have the pools attached. A non-zero result of fn stops the
 * walk and is returned; fn must not change the store.
 * Results: 0 (walk complete); fn's non-zero result; GWCORE_LEASE_EINVAL;
 * GWCORE_LEASE_EIO (reading failed; the store is not failed by a read); on
 * PostgreSQL GWCORE_LEASE_EUNAVAIL when the server did not answer in time.
 */
int gwcore_lease_foreach(struct gwcore_lease_store *store, const char *pool_name,
                         gwcore_lease_visit_fn fn, void *ctx);

/*
 * Call fn for each pool recorded in the store, in name order, with its
 * statistics. Results as gwcore_lease_foreach().
 */
typedef int (*gwcore_lease_pool_fn)(const struct gwcore_lease_pool_stats *stats, void *ctx);
int gwcore_lease_foreach_pool(struct gwcore_lease_store *store, gwcore_lease_pool_fn fn, void *ctx);

/*
 * Call fn for each block of the PostgreSQL pool pool_name (NULL: every pool), by pool name and
 * block number. Results as gwcore_lease_foreach(); GWCORE_LEASE_ENOTSUP on SQLite;
 * GWCORE_LEASE_EUNAVAIL when the server did not answer in time.
 */
typedef int (*gwcore_lease_block_fn)(const struct gwcore_lease_block *block, void *ctx);
int gwcore_lease_foreach_block(struct gwcore_lease_store *store, const char *pool_name,
                               gwcore_lease_block_fn fn, void *ctx);

/* Fill *out (out->size set by the caller; fields beyond it are not written).
 * Results: 0; GWCORE_LEASE_EINVAL (a NULL argument, out->size 0). */
int gwcore_lease_get_stats(const struct gwcore_lease_store *store,
                           struct gwcore_lease_store_stats *out);

/*
 * Submit a change without waiting for it. *ticket is its number (never 0), given back with its
 * completion. The owner key is copied. The completion comes once the change is settled:
 * durable (synchronous mode; on PostgreSQL always), or, in group mode on SQLite, once the flush
 * that covers it succeeded or failed; a refusal at once. On SQLite the change itself is carried
 * out by this call (a local file, no network); on PostgreSQL by gwcore_lease_process() and the
 * store's thread.
 * Results: 0 (submitted); GWCORE_LEASE_EINVAL (NULL argument, a malformed request, a pool of
 * another store, req->size too small); GWCORE_LEASE_ENOMEM.
 */
int gwcore_lease_submit(struct gwcore_lease_store *store, const struct gwcore_lease_request *req,
                        uint64_t *ticket);

/* The descriptor to poll for reading before gwcore_lease_process(), -1 when the store has none
 * (SQLite: every call finishes its work itself). Stays the same while the store is open. */
int gwcore_lease_fd(const struct gwcore_lease_store *store);

/* Milliseconds until gwcore_lease_process() (or gwcore_lease_tick()) is due (0: now), -1 when
 * nothing is due. */
int gwcore_lease_timeout_ms(const struct gwcore_lease_store *store);

/*
 * Go on with pending work without blocking: send what was submitted, take what the store's
 * thread finished, run a due tick (the group flush of an interval; the renewal of a node's
 * ownership). Results: 0; GWCORE_LEASE_EINVAL; a failure of a due tick (as gwcore_lease_tick()).
 */
int gwcore_lease_process(struct gwcore_lease_store *store);

/* Take the oldest completion, in order of settling. Results: 0 (*out filled);
 * GWCORE_LEASE_ENOENT (none now); GWCORE_LEASE_EINVAL. */
int gwcore_lease_next_completion(struct gwcore_lease_store *store,
                                 struct gwcore_lease_completion *out);

/* A fixed English text for every result above (0 included); "Unknown result" otherwise. Never NULL.
 */
const char *gwcore_lease_strerror(int result);

/*
 * The detail of the store's last failure ("" when none), valid until the next
 * call on the store; for a failed gwcore_lease_open() (store NULL), that of
 * the last failed open of the calling thread. Never NULL.
 */
const char *gwcore_lease_errmsg(const struct gwcore_lease_store *store);

#ifdef __cplusplus
}
#endif

#endif /* GW_LEASE_H */
