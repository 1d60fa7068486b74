// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// What stands behind `gwpool shell`'s commands. The shell reads and checks
// each line, calls one of these, and writes the answer; the backend keeps
// the members and who holds them. The bare pool (pool_backend.h) is one;
// a store (a database holding the pool and its owners) can be another
// behind the same commands and answers.
#ifndef GWPOOL_BACKEND_H
#define GWPOOL_BACKEND_H

#include <optional>
#include <string>
#include <string_view>

#include <gwcore/ippool.h>

#include "shell_grammar.h"

namespace gwpool
{

/* The result of alloc or release. */
struct outcome {
	/* 0: done; else the refusal as a GTP cause (200, 204, 211, 220) or -1 for a plain one. */
	int cause;
	/* Done: the member's address (an IPv6 /64 as "<address>/64"); refused: the reason. */
	std::string text;
};

/* A member in use as find gives it. */
struct holding {
	std::string address; /* as in outcome::text */
	std::string owner;
};

class backend
{
      public:
	virtual ~backend() = default;

	/*
	 * Hand owner a member for the address want names (length 4 or 16),
	 * or with want NULL any free dynamic member of the pool's family. A
	 * named address is a static request in a pool with a static range,
	 * else a dynamic request naming it (served with that member when it
	 * is free, else with the next free one). An owner holds at most one
	 * address per family; a second one of the same family is refused (-1)
	 * with nothing changed.
	 */
	virtual outcome alloc(std::string_view owner, const struct in46_addr *want) = 0;

	/*
	 * Give back owner's member: the one of which's family (and containing
	 * which), or with which NULL the only one it holds. Refused (-1) with
	 * nothing changed when the owner holds none, holds two and none is
	 * named, or does not hold which.
	 */
	virtual outcome release(std::string_view owner, const struct in46_addr *which) = 0;

	/* The member in use that addr names (as ippool_getip() finds it), or none. */
	virtual std::optional<holding> find(const struct in46_addr &addr) = 0;

	/* The pool's statistics (out->size set by the caller): 0, or -1. */
	virtual int stats(struct ippool_stats *out) = 0;

	/*
	 * What the stats answer adds where leases end (a pool with a lifetime
	 * or a hold-down): " held=N expired=N renewed=N reclaimed=N", since the
	 * pool's members in use above count the held addresses too. "" elsewhere.
	 */
	virtual std::string lease_figures()
	{
		return "";
	}

	/*
	 * Make the pending changes durable (a store in group commit): the
	 * count of changes the flush covered as text, or a refusal (-1) with
	 * the reason. nullopt where there is nothing that could be flushed
	 * (the bare pool): the shell then knows no flush command.
	 */
	virtual std::optional<outcome> flush()
	{
		return std::nullopt;
	}

	/*
	 * A store's commands, known only where limits().store says so: extend
	 * owner's lease by the pool's lifetime (the address as text, or the
	 * refusal), and reclaim every expired lease now (their count as text,
	 * or the refusal).
	 */
	virtual outcome renew(std::string_view)
	{
		return {-1, "Not a store"};
	}
	virtual outcome reclaim()
	{
		return {-1, "Not a store"};
	}

	/*
	 * The work a backend does while the shell waits for a line: a
	 * descriptor to wait on for reading (-1: none), the milliseconds until
	 * tick() is due (0: now, -1: never), and the tick itself (a store's:
	 * expired leases reclaimed, ended holds given back, a group flushed
	 * after its interval). The bare pool has none.
	 */
	virtual int wait_fd() const
	{
		return -1;
	}
	virtual int timeout_ms() const
	{
		return -1;
	}
	virtual void tick()
	{
	}

	/* What the shell's lines may hold for this backend: the bare pool's owners of up to 255
	 * bytes, none of a store's commands. */
	virtual shell_limits limits() const
	{
		return {255, false, false};
	}
};

} // namespace gwpool

#endif
