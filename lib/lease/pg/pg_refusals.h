// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The words of the PostgreSQL store's refusals. Those of a request the pool
// itself would refuse are the pool's own (ippool_newip's refusals, with the
// same cause codes): a gateway's peers see the same text whichever store
// stands behind the pool. They are copied here, without the pool's
// newline, rather than decided again: the batch gives them where the pool
// would, and a change of the pool's texts is made here too.
#ifndef GW_LEASE_PG_REFUSALS_H
#define GW_LEASE_PG_REFUSALS_H

namespace gwpg
{

// The pool's refusals (ippool_newip), by their cause codes.
inline constexpr const char *pool_static_not_allowed = "Static IP address not allowed"; // -200
inline constexpr const char *pool_static_out_of_range = "Static out of range";          // -1
inline constexpr const char *pool_in_use = "IP address allready in use";                // -204
inline constexpr const char *pool_exhausted = "No more IP addresses available";         // -211
inline constexpr const char *pool_other_family =
        "MS requested unsupported PDP context type"; // -220

// The store's own: a release of an owner that holds nothing (the words of
// every gwpool backend), and a row that could not be written.
inline constexpr const char *store_holds_nothing = "Owner holds no address";     // -1
inline constexpr const char *store_not_recorded = "lease could not be recorded"; // -1

} // namespace gwpg

#endif
