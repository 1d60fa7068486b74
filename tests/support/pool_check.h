/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Invariant checker for an ippool, free of any test framework so that unit
 * tests and fuzz targets can share it.
 *
 * It verifies that every member is in exactly one place (the dynamic free
 * list, the static free list, or in use with the caller), that both lists are
 * consistently linked, that free members are marked free and in-use members
 * are off the lists, that static members carry a blank address while free,
 * and that the hash holds exactly the dynamic members plus the static members
 * in use, each once, in the bucket its address selects, with every chain
 * ending; and that the statistics the pool keeps (dynamic part, members in
 * use by part, peaks) agree with the members.
 */
#ifndef GW_TEST_POOL_CHECK_H
#define GW_TEST_POOL_CHECK_H

#include <string>
#include <vector>

#include <gwcore/ippool.h>

/*
 * "" when the pool holds together, else a description of the first fault
 * found. dynamic_count is the number of dynamic slots; -1 infers it as the
 * slots before the first one that only a static member can be in.
 */
std::string pool_check(const struct ippool *pool, long dynamic_count = -1);

/*
 * As above, and the members in use must be exactly those in held (each one
 * once): nothing lost, nothing handed out twice.
 */
std::string pool_check(const struct ippool *pool, const std::vector<const ippool_member *> &held,
                       long dynamic_count = -1);

#endif
