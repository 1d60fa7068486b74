// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The pool the crash test and its driver share, and the driver's requests.
#ifndef GW_TEST_CRASH_CONFIG_H
#define GW_TEST_CRASH_CONFIG_H

#include <cstdint>
#include <cstring>

#include <arpa/inet.h>

#include <gwcore/lease.h>

// Owners the driver picks from: more than the dynamic members, so that the
// pool runs full now and then.
constexpr unsigned crash_owners = 1400;

// 10.0.0.0/22 without its first and last address and one blacklisted, plus
// the static range 10.16.0.0/24.
struct crash_config {
	in46_prefix dyn{}, stat{}, black{};
	crash_config()
	{
		dyn.addr.len = stat.addr.len = black.addr.len = 4;
		dyn.addr.v4.s_addr = htonl(0x0a000000);
		dyn.prefixlen = 22;
		stat.addr.v4.s_addr = htonl(0x0a100000);
		stat.prefixlen = 24;
		black.addr.v4.s_addr = htonl(0x0a000107);
		black.prefixlen = 32;
	}
	// lifetime_s and hold_down_s 0: leases live until released, as the
	// runs without lifetimes have them.
	gwcore_lease_pool_config c(uint32_t lifetime_s = 0, uint32_t hold_down_s = 0)
	{
		dyn.prefixlen = lifetime_s ? 21 : 22;
		gwcore_lease_pool_config cfg{};
		cfg.size = sizeof(cfg);
		cfg.name = "crash";
		cfg.dyn = &dyn;
		cfg.stat = &stat;
		cfg.flags = IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST;
		cfg.blacklist = &black;
		cfg.blacklist_size = 1;
		cfg.keep_unrestorable = 0;
		cfg.lifetime_s = lifetime_s;
		cfg.hold_down_s = hold_down_s;
		return cfg;
	}
};

// The runs with lifetimes: leases of a minute, addresses held half a minute
// after they end, on a clock of the driver's own that it advances (and
// announces) itself, so that the test knows every instant a change was made
// at and opens the store on the same clock.
constexpr uint32_t crash_lifetime_s = 60;
constexpr uint32_t crash_hold_down_s = 30;
constexpr int64_t crash_clock_start_us = 1800000000000000LL;
// Their pool is twice as wide (10.0.0.0/21) and has more owners than
// members, so that more records end at once than one tick's slice holds.
constexpr unsigned crash_owners_lifetimes = 2400;

// kind 0: a static address; 1: a named dynamic address; else any.
inline in46_addr crash_request(unsigned kind, uint64_t r)
{
	in46_addr a{};
	a.len = 4;
	if (kind == 0)
		a.v4.s_addr = htonl(0x0a100000 | static_cast<uint32_t>(r % 256));
	else if (kind == 1)
		a.v4.s_addr = htonl(0x0a000000 | static_cast<uint32_t>(r % 1024));
	return a;
}

#endif
