// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The reclaim of expired leases beside bare SQLite deleting the same rows
// (reclaim_bench.cpp), a part of leasebench.
#ifndef GW_BENCH_RECLAIM_H
#define GW_BENCH_RECLAIM_H

#include <string>

// Runs the reclaim rounds with its files in folder and prints them.
void reclaim_bench(const std::string &folder);

#endif
