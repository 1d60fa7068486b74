// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool's multi-node mode over the PostgreSQL lease store (pg_commands.cpp).
#ifndef GWPOOL_PG_COMMANDS_H
#define GWPOOL_PG_COMMANDS_H

#include <string>
#include <vector>

namespace gwpool
{

/* Whether uri names a PostgreSQL store (postgresql://... or postgres://...). */
bool is_pg_uri(const std::string &uri);

/*
 * Run gwpool's command cmd ("shell", "leases" or "stats") against a
 * PostgreSQL store with args, the arguments after the command word. Returns
 * the exit status: 0 done; 1 the store refused (unreachable, another schema,
 * a block length that does not cut the prefix, a node name in use; reason on
 * standard error) or output failed; 2 bad arguments (with a usage line).
 */
int pg_main(const std::string &cmd, const std::vector<std::string> &args);

} // namespace gwpool

#endif
