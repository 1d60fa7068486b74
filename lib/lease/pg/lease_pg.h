/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 *
 * The engine of the lease store on PostgreSQL: several gateway nodes share
 * one pool's address space through one database. Internal (never installed,
 * never exported by the shared library): callers use the one interface of
 * <gwcore/lease.h>, whose postgresql:// backend (pg_store.h) runs one engine
 * node per attached pool; the engine's own tests and the benchmark link it
 * from the static library.
 *
 * A pool's dynamic prefix is cut into blocks of a configured prefix length.
 * A node claims blocks (one transaction each; the database decides who gets
 * a block), builds an ippool per block and allocates inside it in memory.
 * Every lease is a row of the database, written in batches: a batch of
 * requests is one transaction, and no answer of a batch is given before that
 * transaction has committed, so every answer is durable. The database is the
 * truth: an address is held by at most one owner because the lease table's
 * key says so, whatever a node's memory believes.
 *
 * A node holds its blocks under a time-limited ownership that it renews
 * (gwcore_pgstore_tick). The limit runs on the database's clock; the node
 * measures only elapsed time on its monotonic clock from the moment it asked
 * for the renewal, and stops handing out addresses (fenced) a safety margin
 * before the database would let another node take its blocks over. Every
 * claim gives the node a new generation number, and every write checks that
 * the node's generation is still the current one and unexpired.
 *
 * One thread per store. Every call answers within a bound, whatever the
 * server does (stopped, paused, restarted, its tables locked by another
 * client): gwcore_pgstore_submit, _tick and _close within the request bound
 * (request_timeout_ms, by default GWCORE_PGSTORE_REQUEST_MS), _open within
 * the connection wait plus the request bound, the listings within 60 s (5 s
 * of them for the connection). The client keeps the bound itself: it connects
 * and runs every statement without blocking and drops a connection that has
 * not answered by the deadline. On the server, every session of the store
 * runs with statement_timeout at the request bound, lock_timeout at a
 * quarter of it (a request tries again while time is left) and
 * idle_in_transaction_session_timeout at half of it, so that a node stopped
 * inside a transaction holds its row locks against the other nodes for no
 * longer; on TCP, keepalives and tcp_user_timeout on both sides notice a
 * lost peer. A request that runs out of its bound is refused with -1 ("store
 * unavailable: ...", one line), and answers normally once the fault is gone.
 * Leases may end (lifetime_s, hold_down_s of the configuration): their ends
 * are instants of the database's clock written in SQL (now() plus the
 * interval), a lease is expired when its end is not after now(), and a node
 * reclaims what ended in the blocks it owns, in slices fenced by its
 * generation (gwcore_pgstore_reclaim, and each tick).
 * Waits that are not the store's: resolving a host name (getaddrinfo) blocks
 * as the system resolver does; use an address or a Unix socket.
 */
#ifndef GW_LEASE_PG_H
#define GW_LEASE_PG_H

#include <stddef.h>
#include <stdint.h>

#include <gwcore/in46_addr.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest owner key in bytes. */
#define GWCORE_PGSTORE_OWNER_MAX 128
/* Longest node or pool name in bytes. */
#define GWCORE_PGSTORE_NAME_MAX 64
/* Most blocks a pool may be cut into. */
#define GWCORE_PGSTORE_MAX_BLOCKS 65536u
/* The bound of each request in milliseconds when the configuration gives
 * none: below the 3 s after which a peer sends a session request again. */
#define GWCORE_PGSTORE_REQUEST_MS 1500u
/* The schema version this code creates and reads. */
#define GWCORE_PGSTORE_SCHEMA_VERSION 5
/* The most expired leases and ended holds one reclaim slice ends (one
 * transaction). */
#define GWCORE_PGSTORE_RECLAIM_SLICE 1024u

/* How a node opens the store. Every pointer is read during open only. */
struct gwcore_pgstore_config {
	size_t size;               /* sizeof(struct gwcore_pgstore_config) */
	const char *uri;           /* libpq connection string: postgresql://... or key=value */
	const char *node;          /* this node's name, 1..GWCORE_PGSTORE_NAME_MAX bytes */
	const char *pool;          /* the pool's name, 1..GWCORE_PGSTORE_NAME_MAX bytes */
	const char *prefix;        /* dynamic prefix, "ADDRESS/LEN" */
	const char *static_prefix; /* static range "ADDRESS/LEN", or NULL for none */
	unsigned block_len; /* prefix length of one block: prefix's length..32 (IPv4), ..64 */
	unsigned ttl_ms;    /* ownership limit in milliseconds, at least 300 */
	unsigned low_water; /* claim a further block when fewer members are free */
	unsigned connect_timeout_s; /* bounded wait for the server in seconds; 0 means 5 */
	/* Bound of each request (submit, tick, close) in milliseconds, 100..600000;
	 * 0 means GWCORE_PGSTORE_REQUEST_MS. A configuration of the older layout
	 * (size up to connect_timeout_s) gets the default. */
	unsigned request_timeout_ms;
	/* Seconds a lease lives from its allocation or renewal, 0 for ever; seconds
	 * an address is held for its last owner after its lease ended, 0 none. A
	 * configuration of an older layout gets 0 for both. Recorded as the pool's
	 * at open. */
	unsigned lifetime_s;
	unsigned hold_down_s;
};

/* Kinds of request. */
#define GWCORE_PGSTORE_ALLOC   1
#define GWCORE_PGSTORE_RELEASE 2
#define GWCORE_PGSTORE_FIND    3
/* The lease an owner holds: it reads, writes nothing (as FIND). */
#define GWCORE_PGSTORE_FIND_OWNER 4
/* Extend the owner's lease by the lifetime from now (-1 "no lease held" when
 * it holds none, or one that ended, or only a held address). */
#define GWCORE_PGSTORE_RENEW 5

/* One request of a batch. */
struct gwcore_pgstore_op {
	int kind; /* GWCORE_PGSTORE_ALLOC, _RELEASE, _FIND or _FIND_OWNER */
	const char
	        *owner; /* ALLOC, RELEASE, FIND_OWNER: 1..GWCORE_PGSTORE_OWNER_MAX bytes, no NUL */
	struct in46_addr addr; /* ALLOC: the address asked for (len 0: any); FIND: the address */
	int wantstatic;        /* ALLOC: nonzero asks for the named address of the static range */
};

/* The answer to one request, valid once its batch has returned. */
struct gwcore_pgstore_result {
	/*
	 * 0 done (FIND, FIND_OWNER: found); 1 FIND, FIND_OWNER only: no lease;
	 * else a refusal:
	 *   -1   store unavailable, ownership lost, or no address held (RELEASE);
	 *   -200 static address asked for without a static range;
	 *   -204 the address asked for is held by another owner;
	 *   -211 no free address in any block this node can claim;
	 *   -220 the address asked for is of the other family.
	 */
	int rc;
	struct in46_addr addr;                    /* ALLOC, RELEASE, FIND*: the lease's address */
	char owner[GWCORE_PGSTORE_OWNER_MAX + 1]; /* FIND, FIND_OWNER: the holder */
	char text[128];                           /* refusal: why, one line */
	/* Of the lease answered (ALLOC: the row held or written; RELEASE: the
	 * row released; FIND, FIND_OWNER: the row found): */
	int is_static;                          /* 1 for a lease of the static range */
	int64_t taken_us;                       /* when it was taken, microseconds since 1970 UTC */
	char node[GWCORE_PGSTORE_NAME_MAX + 1]; /* the node that wrote it, "" none */
	int64_t ends_us; /* when it ends (a hold: when the hold ends), 0 never */
	int held;        /* RELEASE: 1 when the address is now held for the owner */
};

/* What a node sees of its store (gwcore_pgstore_get_stats). */
struct gwcore_pgstore_stats {
	size_t size;          /* set by the caller to sizeof(struct gwcore_pgstore_stats) */
	int64_t generation;   /* the node's current generation; 0 while it holds none */
	uint32_t blocks;      /* blocks this node owns */
	uint64_t members;     /* members in those blocks */
	uint64_t free;        /* of those, free */
	uint64_t claims;      /* free blocks claimed since open */
	uint64_t takeovers;   /* expired blocks of another node taken over since open */
	uint64_t fenced;      /* times this node lost its ownership since open */
	uint64_t reconnects;  /* connections made again after a loss */
	uint64_t batches;     /* batches committed */
	uint64_t changes;     /* lease rows written or deleted by those batches */
	int is_fenced;        /* 1 while the node holds no valid ownership */
	uint64_t renewed;     /* leases renewed (RENEW, or ALLOC of an owner holding one) */
	uint64_t reclaimed;   /* expired leases reclaimed by this node */
	uint64_t holds_ended; /* held addresses whose hold ended, freed by this node */
	/* As the last tick read the pool (the database's clock): addresses held,
	 * leases past their end, the oldest lease's taken (0 none). */
	uint64_t held;
	uint64_t expired;
	int64_t oldest_us;
	/* The database server's clock minus this host's (CLOCK_REALTIME), in
	 * microseconds, as measured at the last tick. */
	int64_t clock_offset_us;
};

struct gwcore_pgstore;

/*
 * Connect, create or upgrade the schema, register the pool (or check that the
 * stored pool has the same prefix, static range and block length) and this
 * node, and claim a first block.
 * Returns 0 with *out the store, or -1 with *out NULL, nothing in the
 * database changed by this call, and why in err (at most errlen bytes,
 * NUL-terminated): an unreachable server (after the bounded wait), a schema
 * of a newer version or of another program, a malformed configuration (a
 * block length that does not cut the prefix into at most
 * GWCORE_PGSTORE_MAX_BLOCKS blocks, a bad prefix, a too-short limit), a pool
 * stored with another configuration, a node of that name whose ownership is
 * still running.
 */
int gwcore_pgstore_open(struct gwcore_pgstore **out, const struct gwcore_pgstore_config *cfg,
                        char *err, size_t errlen);

/*
 * Carry out n requests as one batch, in order, and commit them in one
 * transaction; results[i] answers ops[i]. Claims further blocks first when
 * the batch would take the free members below the low-water mark. When the
 * connection is lost during a batch, the store connects again and reads from
 * the database whether the batch committed (the answer to COMMIT may be what
 * was lost): if it did, its results stand; if not, the batch is tried again
 * within the request bound. When that fails, or the outcome cannot be
 * read, or the bound runs out, every request is refused with -1 ("store
 * unavailable: ..."); a result's text is always one line.
 * Returns the number of requests whose result is 0 or 1, or -1 when ops or
 * results is NULL or a request is malformed (nothing done).
 */
int gwcore_pgstore_submit(struct gwcore_pgstore *store, const struct gwcore_pgstore_op *ops,
                          struct gwcore_pgstore_result *results, size_t n);

/*
 * Renew this node's ownership, follow lease changes other nodes made in its
 * blocks, and take over blocks whose owners' limits ran out. Call it at
 * least every third of the limit. A node whose renewal fails past the limit
 * is fenced: it drops its blocks (logged) and registers again with a new
 * generation. About once a limit it also runs the pool's housekeeping: the
 * claims and rows of nodes whose limit ran out more than four of this node's
 * limits ago are removed, in small slices that skip rows others hold (their
 * leases stay). Returns 0 when the node holds a valid ownership afterwards,
 * -1 when not (fenced, or no server).
 */
int gwcore_pgstore_tick(struct gwcore_pgstore *store);

/* Milliseconds until the next tick is due (0: now). */
unsigned gwcore_pgstore_tick_due_ms(const struct gwcore_pgstore *store);

/*
 * End one slice (at most GWCORE_PGSTORE_RECLAIM_SLICE) of the expired leases
 * and ended holds in the blocks this node owns (and of the static range,
 * which no block holds) in one transaction fenced by the node's generation:
 * an expired lease is deleted, or with a hold-down held for its owner; an
 * ended hold is deleted. The members freed return to the node's blocks once
 * the transaction committed. *reclaimed is the number of leases reclaimed,
 * *more 1 when the slice was full (more may be due). gwcore_pgstore_tick
 * runs one slice too. Returns 0, or -1 (fenced, or no server; nothing
 * acknowledged changed).
 */
int gwcore_pgstore_reclaim(struct gwcore_pgstore *store, uint64_t *reclaimed, int *more);

/*
 * The database server's clock (clock_timestamp()) in microseconds since
 * 1970, read over a connection of its own within request_timeout_ms (0: 60 s).
 * Returns 0, or -1 with why in err.
 */
int gwcore_pgstore_server_clock(const char *uri, unsigned request_timeout_ms, int64_t *out,
                                char *err, size_t errlen);

/*
 * Fill *out (out->size set by the caller; fields beyond it are not written).
 * Returns 0, or -1 when out is NULL or out->size is 0.
 */
int gwcore_pgstore_get_stats(const struct gwcore_pgstore *store, struct gwcore_pgstore_stats *out);

/*
 * Give the node's blocks back (their leases stay in the database for the next
 * owner), end its ownership and disconnect. NULL does nothing.
 */
void gwcore_pgstore_close(struct gwcore_pgstore *store);

/*
 * Whether uri holds a lease store this code can use, within the bounds a
 * node opens with (connect_timeout_s, 0 meaning 5; request_timeout_ms,
 * 0 meaning GWCORE_PGSTORE_REQUEST_MS). Returns 0 when the database holds
 * this program's schema (an older version is upgraded unless read_only), or
 * holds none and create is 1 (it is then created, unless read_only); -1 with
 * why in err otherwise: no schema while create is 0, a schema of a newer
 * version or of another program, an unreachable server or its refusal.
 */
int gwcore_pgstore_probe(const char *uri, unsigned connect_timeout_s, unsigned request_timeout_ms,
                         int create, int read_only, char *err, size_t errlen);

/* One lease of a listing (gwcore_pgstore_each_lease). */
struct gwcore_pgstore_lease_row {
	char pool[GWCORE_PGSTORE_NAME_MAX + 1];
	/* len 4 (IPv4), 8 (a dynamic IPv6 /64), 16 (a static IPv6 address) */
	struct in46_addr addr;
	unsigned char owner[GWCORE_PGSTORE_OWNER_MAX]; /* owner_len bytes, no NUL added */
	size_t owner_len;
	int is_static;
	char node[GWCORE_PGSTORE_NAME_MAX + 1]; /* the node that wrote it, "" none */
	int64_t taken_us;                       /* microseconds since 1970 UTC */
	int64_t ends_us; /* when it ends, 0 never; a hold: when the hold ends */
	int held;        /* 1: an address held for owner after its lease ended */
};

/* States of a block in a listing. */
#define GWCORE_PGSTORE_BLOCK_LIVE    0 /* its owner's ownership runs */
#define GWCORE_PGSTORE_BLOCK_EXPIRED 1 /* its owner's ownership ran out */
#define GWCORE_PGSTORE_BLOCK_FREE    2 /* no owner (it holds leases) */

/* One block of a listing: owned, or holding leases. */
struct gwcore_pgstore_block_row {
	char pool[GWCORE_PGSTORE_NAME_MAX + 1];
	struct in46_prefix prefix;              /* the block's addresses (addr.len 4 or 16) */
	uint32_t idx;                           /* its number within the pool's prefix */
	char node[GWCORE_PGSTORE_NAME_MAX + 1]; /* its owner, "" when free */
	uint64_t leases;
	int state; /* GWCORE_PGSTORE_BLOCK_LIVE, _EXPIRED or _FREE */
};

/* One pool of a listing. */
struct gwcore_pgstore_pool_row {
	char pool[GWCORE_PGSTORE_NAME_MAX + 1];
	int family;             /* 4 or 6 */
	char prefix[64];        /* the dynamic prefix, "ADDRESS/LEN" */
	char static_prefix[64]; /* the static range, "" none */
	unsigned block_len;
	uint32_t blocks;       /* blocks the prefix is cut into */
	uint32_t blocks_owned; /* of those, with an owner (live or expired) */
	uint64_t dynamic_leases;
	uint64_t static_leases;
	int64_t oldest_taken_us; /* 0 without leases */
	int64_t newest_taken_us; /* 0 without leases */
	uint32_t nodes_live;     /* nodes whose ownership runs */
	uint32_t lifetime_s;     /* as last recorded, 0 none */
	uint32_t hold_down_s;    /* as last recorded, 0 none */
	uint64_t held;           /* addresses held (not among the leases above) */
	uint64_t expired;        /* leases past their end, the database's clock */
};

/*
 * Call fn for each lease (in pool, then address text order), each block that
 * has an owner or leases (by pool, then number) or each pool (by name) of
 * pool (NULL: every pool), over one connection. The whole listing answers
 * within request_timeout_ms (0: 60 s), 5 s of them at most for the
 * connection. fn's non-zero result ends the listing and is returned.
 * Returns 0, fn's result, or -1 with why in err.
 */
/* The functions a listing calls for each row, with the caller's ctx. */
typedef int (*gwcore_pgstore_lease_fn)(const struct gwcore_pgstore_lease_row *row, void *ctx);
typedef int (*gwcore_pgstore_block_fn)(const struct gwcore_pgstore_block_row *row, void *ctx);
typedef int (*gwcore_pgstore_pool_fn)(const struct gwcore_pgstore_pool_row *row, void *ctx);

int gwcore_pgstore_each_lease(const char *uri, const char *pool, unsigned request_timeout_ms,
                              gwcore_pgstore_lease_fn fn, void *ctx, char *err, size_t errlen);
int gwcore_pgstore_each_block(const char *uri, const char *pool, unsigned request_timeout_ms,
                              gwcore_pgstore_block_fn fn, void *ctx, char *err, size_t errlen);
int gwcore_pgstore_each_pool(const char *uri, const char *pool, unsigned request_timeout_ms,
                             gwcore_pgstore_pool_fn fn, void *ctx, char *err, size_t errlen);

/* The text of an address as the store keeps and reports it: an IPv4 address
 * (len 4), an IPv6 /64 (len 8) as its address with the last 64 bits zero, a
 * full IPv6 address (len 16). Written to buf of len bytes (46 always
 * suffice); returns buf, or NULL for another length or too short a buf. */
const char *gwcore_pgstore_addr_text(const struct in46_addr *a, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* GW_LEASE_PG_H */
