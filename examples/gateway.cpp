// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * The address core as a gateway uses it, in C++ (17 or later) through the
 * header-only layer: the pool held by a handle that frees it, addresses as
 * values keying the gateway's table of sessions, refusals as GTP causes.
 *
 * Built against an installed copy:
 *   c++ -std=c++17 gateway.cpp $(pkg-config --cflags --libs gwcore talloc)
 * or with CMake (examples/CMakeLists.txt). Results go to standard output, the
 * pool's log lines to standard error. Exit status 1 when a step goes wrong.
 */
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>

#include <talloc.h>             /* the root memory context that logging allocates under */
#include <velacore/logging.h>   /* vela_init_logging2() and the standard-error target */
#include <gwcore/debug.h>       /* log_info: the gateway's log categories, DIP among them */
#include <gwcore/in46_addr.hpp> /* gwcore::address over in46_addr and its codecs */
#include <gwcore/ippool.hpp>    /* gwcore::pool over ippool */

namespace
{

/* Without this the pool's reasons for a refusal are never shown. */
void setup_logging()
{
	void *root = talloc_named_const(nullptr, 0, "gateway");
	if (!root || vela_init_logging2(root, &log_info) != 0) {
		std::fprintf(stderr, "logging not set up: the pool's reasons will not be shown\n");
		return;
	}
	log_set_use_color(vela_stderr_target, 0);
	log_set_print_filename2(vela_stderr_target, 0);
	/* The root context lives as long as logging does: until the process ends. */
}

std::string hex(const eua_value &eua)
{
	std::string s;
	char b[4];
	for (uint32_t i = 0; i < eua.l; i++) {
		std::snprintf(b, sizeof(b), "%s%02x", i ? " " : "", eua.v[i]);
		s += b;
	}
	return s;
}

struct session {
	std::string imsi;
	gwcore::lease addr; /* the address goes back to the pool when the session ends */
};

/*
 * Serve a request for the IPv6 End User Address value: a /64 for the
 * subscriber, or the GTP cause to refuse with (0 when served).
 */
int create_session(gwcore::pool &pool, std::unordered_map<gwcore::address, session> &sessions,
                   const std::string &imsi, const eua_value &request)
{
	in46_addr want[2]{};
	if (in46a_from_eua(&request, want) != 1)
		return 220;
	auto got = pool.lease(want[0]);
	if (!got) {
		std::printf("%s: refused with cause %d\n", imsi.c_str(),
		            gwcore::gtp_cause(got.refusal()));
		return gwcore::gtp_cause(got.refusal());
	}
	eua_value answer{};
	if (in46a_to_eua(&got.value()->addr, 1, &answer) != 0)
		return 204;
	gwcore::address key(got.value()->addr);
	std::printf("%s: %s/64, answer %s\n", imsi.c_str(), key.to_string().c_str(),
	            hex(answer).c_str());
	sessions.emplace(key, session{imsi, std::move(got.value())});
	return 0;
}

} // namespace

int main()
{
	setup_logging();

	/* Four /64s, the first and the last left out. */
	auto made = gwcore::pool::from_text("2001:db8:100::/62", {},
	                                    IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST);
	if (!made)
		return 1;
	gwcore::pool pool = std::move(made).value();
	std::printf("pool 2001:db8:100::/62: %u members\n", pool.size());

	/* IPv6, no address: the peer asks for any prefix. */
	eua_value any{};
	any.l = 2;
	any.v[0] = PDP_EUA_ORG_IETF;
	any.v[1] = PDP_EUA_TYPE_v6;

	std::unordered_map<gwcore::address, session> sessions;
	if (create_session(pool, sessions, "001010000000001", any) != 0 ||
	    create_session(pool, sessions, "001010000000002", any) != 0)
		return 1;
	/* Both /64s are out: the third subscriber is refused with cause 211. */
	if (create_session(pool, sessions, "001010000000003", any) != 211)
		return 1;

	/* A packet for 2001:db8:100:1::/64 belongs to the session keyed by it. */
	auto dst = gwcore::address::parse("2001:db8:100:1::");
	if (!dst)
		return 1;
	in46_addr prefix = dst->c();
	prefix.len = 8; /* the members are /64s */
	auto it = sessions.find(gwcore::address(prefix));
	if (it == sessions.end())
		return 1;
	std::printf("2001:db8:100:1:: belongs to %s\n", it->second.imsi.c_str());

	/* Ending a session gives its /64 back; the next subscriber gets it. */
	sessions.erase(it);
	if (create_session(pool, sessions, "001010000000004", any) != 0)
		return 1;
	sessions.clear(); /* before the pool: the leases give their members back */
	std::printf("sessions ended, %zu left\n", sessions.size());
	return 0;
}
