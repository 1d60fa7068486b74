// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The shell of one node of a store that several nodes share (postgresql://),
// over the lease store's event-loop calls (node_shell.cpp).
#ifndef GWPOOL_NODE_SHELL_H
#define GWPOOL_NODE_SHELL_H

#include <string>

#include <gwcore/lease.h>

namespace gwpool
{

/*
 * Read the shell's lines from standard input and answer each on standard
 * output, for the attached pool of store, a pool of node whose static range
 * is stat (len 0: none) and whose members are of family (4 or 6). The
 * requests that arrive together go to the store together, and their answers
 * are written once the store has settled every one of them: an answer "ok"
 * is a lease the database holds. Returns 0, or 1 when the answers could not
 * be written.
 */
int node_shell(struct gwcore_lease_store *store, struct gwcore_lease_pool *pool,
               const std::string &node, const struct in46_prefix &stat, int family, bool ends);

/* An address as the store keeps and lists it: IPv4, an IPv6 /64 (len 8) as its
 * address with the last 64 bits zero, a full IPv6 address. */
std::string store_addr_text(const struct in46_addr &a);

/* A text as one line of printable bytes (control bytes become a space). */
std::string printable(const std::string &text);

} // namespace gwpool

#endif
