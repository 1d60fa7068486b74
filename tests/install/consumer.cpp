// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * A C++ program built against the installed library only: every public
 * header must compile as C++ and link with C linkage. It builds an IPv6 pool
 * of /64s, allocates and releases one, and encodes and decodes the /64 as an
 * IPv6 End User Address. Exit status 1 at the first check that does not hold.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>

#include <gwcore/debug.h>
#include <gwcore/in46_addr.h>
#include <gwcore/ippool.h>
#include <gwcore/lookup.h>
#include <gwcore/version.h>
#include <velacore/core/bit16gen.h>
#include <velacore/core/bit32gen.h>
#include <velacore/logging.h>
#include <velacore/msgb.h>
#include <velacore/utils.h>

#include "consumer_check.h"

namespace
{

struct pool_deleter {
	void operator()(ippool *pool) const
	{
		ippool_free(pool);
	}
};
using pool_ptr = std::unique_ptr<ippool, pool_deleter>;

std::string text(const in46_addr &addr)
{
	char buf[INET6_ADDRSTRLEN + 8];
	const char *s = in46a_ntop(&addr, buf, sizeof(buf));
	return s ? s : "";
}

int check_pool_and_eua()
{
	in46_prefix dyn{};
	size_t prefixlen = 0;
	CHECK(ippool_aton(&dyn.addr, &prefixlen, "2001:db8::/62", 0) == 0);
	CHECK(dyn.addr.len == 16 && prefixlen == 62);
	dyn.prefixlen = static_cast<uint8_t>(prefixlen);

	ippool *raw = nullptr;
	CHECK(ippool_new(&raw, &dyn, nullptr, 0, nullptr, 0) == 0);
	pool_ptr pool(raw);
	CHECK(pool->listsize == 4);

	in46_addr req{};
	req.len = 16; /* "::" names no address: the head of the free list */
	ippool_member *member = nullptr;
	CHECK(ippool_newip(pool.get(), &member, &req, 0) == 0);
	CHECK(member->inuse == 1 && member->addr.len == 8);
	CHECK(text(member->addr) == "2001:db8::");

	/* A /64 goes out as a full IPv6 End User Address and comes back as one. */
	eua_value eua{};
	CHECK(in46a_to_eua(&member->addr, 1, &eua) == 0);
	CHECK(eua.l == 18 && eua.v[0] == PDP_EUA_ORG_IETF && eua.v[1] == PDP_EUA_TYPE_v6);
	in46_addr out[2]{};
	CHECK(in46a_from_eua(&eua, out) == 1);
	CHECK(out[0].len == 16 && std::memcmp(&out[0].v6, &member->addr.v6, 16) == 0);
	CHECK(in46a_prefix_equal(&out[0], &member->addr) == 1);

	CHECK(ippool_freeip(pool.get(), member) == 0);
	CHECK(member->inuse == 0);
	CHECK(ippool_freeip(pool.get(), member) == -1); /* logged: not in use */
	CHECK(ippool_newip(pool.get(), &member, &req, 0) == 0);
	CHECK(text(member->addr) == "2001:db8:0:1::");
	CHECK(ippool_freeip(pool.get(), member) == 0);
	return 0;
}

} // namespace

int main()
{
	// Logging as a library user sets it up: no context of its own needed.
	if (vela_init_logging2(nullptr, &log_info) != 0) {
		std::fprintf(stderr, "logging set-up failed\n");
		return 1;
	}
	// The library it runs with is the one its headers describe.
	if (std::string(gwcore_version()) != GWCORE_VERSION_STRING) {
		std::fprintf(stderr, "gwcore_version() %s, headers %s\n", gwcore_version(),
		             GWCORE_VERSION_STRING);
		return 1;
	}
	if (lookup(reinterpret_cast<const uint8_t *>("abc"), 3, 0) != 0x718A5C8B1BB225C7ull) {
		std::fprintf(stderr, "lookup(\"abc\") gives a different hash\n");
		return 1;
	}
	if (check_pool_and_eua() != 0)
		return 1;
	std::printf("C++ consumer: pool and End User Address checks passed\n");
	return 0;
}
