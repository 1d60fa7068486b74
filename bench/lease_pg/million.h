// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL store at a million leases, beside a bare libpq program
// making the same changes with the same statements (million.cpp).
#ifndef GW_BENCH_LEASE_PG_MILLION_H
#define GW_BENCH_LEASE_PG_MILLION_H

#include <string>

// Measure on the server that the pg-server.sh at script runs in server_dir
// (restarted there with shared buffers for the table), in a database of its
// own (db); secs per run. 0 when every run succeeded.
int million_section(const std::string &script, const std::string &server_dir, const std::string &db,
                    double secs);

#endif
