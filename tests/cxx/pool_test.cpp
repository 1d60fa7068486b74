// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * gwcore::pool and gwcore::lease: construction from texts and records,
 * allocation refusals as typed values, release through the handle, the lease
 * or explicitly, and handles that were moved from. Pool lifetimes (freed
 * exactly once, also when unwinding) are checked by the sanitizer build of
 * this test, whose leak and double-free detection sees every miscount.
 */
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <gwcore/ippool.hpp>
#include "death_test.h"
#include "log_capture.h"
#include "pool_check.h"

namespace
{

using gwcore::address;
using gwcore::lease;
using gwcore::pool;
using gwcore::refusal;

static_assert(!std::is_copy_constructible_v<pool> && !std::is_copy_assignable_v<pool>);
static_assert(std::is_nothrow_move_constructible_v<pool> &&
              std::is_nothrow_move_assignable_v<pool>);
static_assert(!std::is_copy_constructible_v<lease> && std::is_nothrow_move_constructible_v<lease>);
static_assert(noexcept(std::declval<pool &>().allocate(in46_addr{})));
static_assert(noexcept(std::declval<pool &>().give_back(nullptr)));
static_assert(noexcept(std::declval<pool &>().find(in46_addr{})));
static_assert(noexcept(std::declval<pool &>().find(in_addr{})));

/*
 * Misuses that must not compile (each also tried for real in cxx.misuse.*,
 * where the warnings that [[nodiscard]] gives are checked too).
 */
/* Adoption is explicit: neither a pool nor a lease is made from raw pointers. */
static_assert(!std::is_constructible_v<pool, ippool *>);
static_assert(!std::is_constructible_v<lease, ippool *, ippool_member *>);
/* find() of a const handle hands out nothing to release or change. */
static_assert(std::is_same_v<decltype(std::declval<const pool &>().find(in46_addr{})),
                             const ippool_member *>);
/* A leased member is const: it cannot go back through the pool behind the lease's back. */
template <class P, class M, class = void> struct can_give_back : std::false_type {
};
template <class P, class M>
struct can_give_back<P, M, std::void_t<decltype(std::declval<P &>().give_back(std::declval<M>()))>>
    : std::true_type {
};
static_assert(can_give_back<pool, ippool_member *>::value);
static_assert(!can_give_back<pool, decltype(std::declval<lease &>().get())>::value);
/* reset() takes no pool: reset(p.get()) cannot free the pool and keep using it. */
template <class P, class = void> struct can_reset_with : std::false_type {
};
template <class P>
struct can_reset_with<P, std::void_t<decltype(std::declval<P &>().reset(std::declval<ippool *>()))>>
    : std::true_type {
};
static_assert(!can_reset_with<pool>::value);
/* The value of a temporary result is a value, so `const lease &l = p.lease(x).value()` holds. */
static_assert(std::is_same_v<decltype(std::declval<gwcore::result<lease>>().value()), lease>);

address a(const char *text)
{
	auto parsed = address::parse(text);
	EXPECT_TRUE(parsed) << text;
	return parsed ? *parsed : address();
}

pool make(std::string_view dyn, std::string_view stat = {}, int flags = 0)
{
	auto made = pool::from_text(dyn, stat, flags);
	EXPECT_TRUE(made) << dyn << " " << stat;
	return std::move(made).value();
}

TEST(CxxPool, RefusalsCarryTheirCause)
{
	const struct {
		int rc;
		refusal r;
		int cause;
	} cases[] = {
	        {-1, refusal::refused, -1},
	        {-200, refusal::service_not_supported, 200},
	        {-204, refusal::system_failure, 204},
	        {-211, refusal::all_dynamic_addresses_occupied, 211},
	        {-220, refusal::unknown_pdp_address_or_type, 220},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(gwcore::refusal_of(c.rc), c.r);
		EXPECT_EQ(gwcore::gtp_cause(c.r), c.cause);
		gwcore::status s(c.rc);
		EXPECT_FALSE(s);
		EXPECT_EQ(s.refusal(), c.r);
		EXPECT_EQ(s.code(), c.rc);
	}
	EXPECT_TRUE(gwcore::status(0));
}

TEST(CxxPool, FromText)
{
	const struct {
		std::string_view dyn, stat;
		int flags;
		std::vector<std::string_view> blacklist;
		long size; /* -1: refused */
		const char *log;
	} cases[] = {
	        {"192.168.23.0/30", "", 0, {}, 4, ""},
	        {"192.168.23.0/30", "", IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST, {}, 2, ""},
	        {"192.168.23.0/30", "", 0, {"192.168.23.1", "192.168.23.2"}, 2, ""},
	        {"", "10.1.0.0/24", 0, {}, 256, ""},
	        {"2001:db8::/62", "2001:db8:1::/120", 0, {}, 4 + 256, ""},
	        {"192.168.23.0/", "", 0, {}, -1, "Empty prefix length specified\n"},
	        {"192.168.23.0/33", "", 0, {}, -1, "Perfixlen too big\n"},
	        {"192.168.23.0/30", "10.1.0.0/x", 0, {}, -1, "Prefixlen is not an int\n"},
	        /* Not numeric: refused before ippool_aton(), which would ask the resolver. */
	        {"192.168.23.0/30", "", 0, {"not an address"}, -1, ""},
	        /* Accepted as a text, refused as a pool. */
	        {"10.0.0.0/1", "", 0, {}, -1, "Dynamic prefix too short for a pool\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.dyn) + " " + std::string(c.stat));
		LogCapture log;
		auto made = pool::from_text_range(c.dyn, c.stat, c.flags, c.blacklist);
		EXPECT_EQ(log.text(), c.log);
		if (c.size < 0) {
			ASSERT_FALSE(made);
			EXPECT_EQ(made.refusal(), refusal::refused);
			continue;
		}
		ASSERT_TRUE(made);
		EXPECT_EQ(made.value().size(), c.size);
		EXPECT_EQ(pool_check(made.value().get()), "");
	}
}

TEST(CxxPool, FromRecords)
{
	in46_prefix dyn{};
	size_t len = 0;
	ASSERT_EQ(ippool_aton(&dyn.addr, &len, "192.168.23.0/29", 0), 0);
	dyn.prefixlen = static_cast<uint8_t>(len);
	in46_prefix black[2]{};
	black[0].addr = a("192.168.23.3").c();
	black[1].addr = a("192.168.23.4").c();

	auto made = pool::create(&dyn, nullptr, IPPOOL_SKIP_NETWORK, black, 2);
	ASSERT_TRUE(made);
	EXPECT_EQ(made.value().size(), 5u);
	/* Neither argument: an empty pool that refuses every request. */
	auto none = pool::create(nullptr, nullptr);
	ASSERT_TRUE(none);
	EXPECT_EQ(none.value().size(), 0u);
	LogCapture log;
	EXPECT_EQ(none.value().allocate(a("0.0.0.0")).refusal(), refusal::service_not_supported);
	/* A refused construction: no pool, the reason logged once. */
	in46_prefix bad = dyn;
	bad.prefixlen = 40;
	log.clear();
	auto refused = pool::create(&bad, nullptr);
	EXPECT_FALSE(refused);
	EXPECT_EQ(refused.refusal(), refusal::refused);
	EXPECT_EQ(log.text(), "Dynamic prefix length above address width\n");
}

/* One request after `before` requests that all succeed, on a fresh pool. */
TEST(CxxPool, AllocationResults)
{
	const struct {
		const char *name;
		std::string_view dyn, stat;
		std::vector<std::pair<const char *, bool>> before;
		const char *request;
		bool want_static;
		int rc;          /* the C result: 0 or a refusal */
		const char *got; /* address handed out */
		const char *log;
	} cases[] = {
	        {"dynamic", "192.168.23.0/31", "", {}, "0.0.0.0", false, 0, "192.168.23.0", ""},
	        {"named", "192.168.23.0/31", "", {}, "192.168.23.1", false, 0, "192.168.23.1", ""},
	        {"ipv6 /64", "2001:db8::/63", "", {}, "::", false, 0, "2001:db8::", ""},
	        {"static", "", "10.1.0.0/24", {}, "10.1.0.9", true, 0, "10.1.0.9", ""},
	        {"out of range",
	         "",
	         "10.1.0.0/24",
	         {},
	         "10.2.0.9",
	         true,
	         -1,
	         nullptr,
	         "Static out of range\n"},
	        {"no static range",
	         "192.168.23.0/31",
	         "",
	         {},
	         "10.1.0.9",
	         true,
	         -200,
	         nullptr,
	         "Static IP address not allowed\n"},
	        {"no dynamic prefix",
	         "",
	         "10.1.0.0/24",
	         {},
	         "0.0.0.0",
	         false,
	         -200,
	         nullptr,
	         "Dynamic IP address not allowed\n"},
	        {"static in use",
	         "",
	         "10.1.0.0/24",
	         {{"10.1.0.9", true}},
	         "10.1.0.9",
	         true,
	         -204,
	         nullptr,
	         "IP address allready in use\n"},
	        {"static names none",
	         "192.168.23.0/31",
	         "10.1.0.0/24",
	         {},
	         "0.0.0.0",
	         true,
	         -204,
	         nullptr,
	         "Could not allocate IP address\n"},
	        {"exhausted",
	         "192.168.23.0/31",
	         "",
	         {{"0.0.0.0", false}, {"0.0.0.0", false}},
	         "0.0.0.0",
	         false,
	         -211,
	         nullptr,
	         "No more IP addresses available\n"},
	        {"other family",
	         "192.168.23.0/31",
	         "",
	         {},
	         "::",
	         false,
	         -220,
	         nullptr,
	         "MS requested unsupported PDP context type\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pool p = make(c.dyn, c.stat);
		std::vector<const ippool_member *> held;
		for (const auto &[text, want_static] : c.before) {
			auto got = p.allocate(a(text), want_static);
			ASSERT_TRUE(got);
			held.push_back(got.value());
		}
		LogCapture log;
		auto got = p.allocate(a(c.request), c.want_static);
		EXPECT_EQ(got.code(), c.rc);
		EXPECT_EQ(log.text(), c.log);
		if (c.rc != 0) {
			EXPECT_FALSE(got);
			EXPECT_EQ(got.refusal(), gwcore::refusal_of(c.rc));
		} else {
			ASSERT_TRUE(got);
			EXPECT_EQ(address(got.value()->addr).to_string(), c.got);
			EXPECT_EQ(p.find(got.value()->addr), got.value());
			if (got.value()->addr.len == 4) {
				EXPECT_EQ(p.find(got.value()->addr.v4), got.value());
			}
			held.push_back(got.value());
		}
		EXPECT_EQ(pool_check(p.get(), held), "");
	}
}

TEST(CxxPool, ReleaseThroughTheHandle)
{
	pool p = make("192.168.23.0/31", "10.1.0.0/24");
	auto dyn = p.allocate(a("0.0.0.0"));
	auto stat = p.allocate(a("10.1.0.9"), true);
	ASSERT_TRUE(dyn && stat);

	LogCapture log;
	EXPECT_TRUE(p.give_back(dyn.value()));
	EXPECT_TRUE(p.give_back(stat.value()));
	EXPECT_EQ(p.find(a("10.1.0.9")), nullptr); /* a released static address is gone */
	EXPECT_EQ(p.find(in_addr{htonl(0x0a010009)}), nullptr);
	EXPECT_EQ(log.text(), "");
	/* Twice: refused, logged by the pool. */
	auto again = p.give_back(dyn.value());
	EXPECT_FALSE(again);
	EXPECT_EQ(again.refusal(), refusal::refused);
	EXPECT_EQ(log.text(), "Address not in use\n");
	/* No member at all: refused here, before the C library. */
	log.clear();
	EXPECT_EQ(p.give_back(nullptr).code(), -1);
	EXPECT_EQ(log.text(), "");
	EXPECT_EQ(pool_check(p.get(), {}, 2), "");
}

TEST(CxxPool, LeaseGivesBackOnce)
{
	pool p = make("192.168.23.0/31");
	{
		auto got = p.lease(a("0.0.0.0"));
		ASSERT_TRUE(got);
		EXPECT_EQ(address(got.value()->addr).to_string(), "192.168.23.0");
		EXPECT_EQ(pool_check(p.get(), {got.value().get()}, 2), "");
	}
	/* Ended: back at the tail, so .1 comes first now. */
	EXPECT_EQ(pool_check(p.get(), {}, 2), "");
	auto first = p.lease(a("0.0.0.0"));
	ASSERT_TRUE(first);
	EXPECT_EQ(address(first.value()->addr).to_string(), "192.168.23.1");

	/* Explicitly, then never again. */
	lease l = std::move(first).value();
	EXPECT_TRUE(l.give_back());
	EXPECT_FALSE(l);
	EXPECT_EQ(l.give_back().code(), -1);
	EXPECT_EQ(pool_check(p.get(), {}, 2), "");

	/* Detached: still in use, the caller's to release. */
	auto kept = p.lease(a("0.0.0.0"));
	ASSERT_TRUE(kept);
	ippool_member *m = kept.value().release();
	EXPECT_FALSE(kept.value());
	EXPECT_EQ(pool_check(p.get(), {m}, 2), "");
	EXPECT_TRUE(p.give_back(m));

	/* A refused lease holds nothing: there is no value to read. */
	LogCapture log;
	auto wrong = p.lease(a("::"));
	EXPECT_EQ(wrong.refusal(), refusal::unknown_pdp_address_or_type);
	EXPECT_FALSE(wrong);
	EXPECT_EQ(p.leases(), 0u);
	EXPECT_EQ(pool_check(p.get(), {}, 2), "");
}

TEST(CxxPool, MovedLeases)
{
	pool p = make("192.168.23.0/31");
	auto got = p.lease(a("0.0.0.0"));
	ASSERT_TRUE(got);
	lease l1 = std::move(got).value();
	lease l2(std::move(l1));
	EXPECT_FALSE(l1);
	EXPECT_EQ(l1.give_back().code(), -1);
	ASSERT_TRUE(l2);
	EXPECT_EQ(pool_check(p.get(), {l2.get()}, 2), "");

	/* Assigning over a lease gives its member back first. */
	auto other = p.lease(a("0.0.0.0"));
	ASSERT_TRUE(other);
	l2 = std::move(other).value();
	EXPECT_EQ(address(l2->addr).to_string(), "192.168.23.1");
	EXPECT_EQ(pool_check(p.get(), {l2.get()}, 2), "");
	l2 = lease();
	EXPECT_EQ(pool_check(p.get(), {}, 2), "");
}

TEST(CxxPool, MovedFromHandles)
{
	pool p = make("192.168.23.0/31");
	auto held = p.allocate(a("0.0.0.0"));
	ASSERT_TRUE(held);
	ippool *raw = p.get();

	pool q(std::move(p));
	EXPECT_FALSE(p);
	EXPECT_EQ(q.get(), raw);

	/* The empty handle refuses everything without reaching the pool. */
	LogCapture log;
	EXPECT_EQ(p.size(), 0u);
	EXPECT_EQ(p.allocate(a("0.0.0.0")).refusal(), refusal::refused);
	EXPECT_FALSE(p.lease(a("0.0.0.0")));
	EXPECT_EQ(p.give_back(held.value()).code(), -1);
	EXPECT_EQ(p.find(a("192.168.23.0")), nullptr);
	EXPECT_EQ(p.find(in_addr{htonl(0xc0a81700)}), nullptr);
	EXPECT_EQ(log.text(), "");
	EXPECT_EQ(pool_check(raw, {held.value()}), "");

	/* The member handed out before the move is released through the new owner. */
	EXPECT_TRUE(q.give_back(held.value()));

	/* Assignment frees what the target owned and takes the source's pool. */
	pool r = make("10.0.0.0/30");
	r = std::move(q);
	EXPECT_EQ(r.get(), raw);
	EXPECT_FALSE(q);
	/* Self-assignment keeps the pool. */
	pool &alias = r;
	r = std::move(alias);
	EXPECT_EQ(r.get(), raw);
	/* A moved-from handle takes a pool again. */
	p = std::move(r);
	EXPECT_EQ(p.get(), raw);
	EXPECT_EQ(p.size(), 2u);
}

TEST(CxxPool, LeaseOutlivesAMoveOfItsPoolHandle)
{
	pool p = make("192.168.23.0/31");
	auto got = p.lease(a("0.0.0.0"));
	ASSERT_TRUE(got);
	pool q = std::move(p);
	EXPECT_TRUE(got.value().give_back());
	EXPECT_EQ(pool_check(q.get(), {}, 2), "");
}

TEST(CxxPool, FreedWhenUnwinding)
{
	ippool *seen = nullptr;
	try {
		pool p = make("192.168.23.0/24");
		ASSERT_TRUE(p.allocate(a("0.0.0.0")));
		seen = p.get();
		throw std::runtime_error("request aborted");
	} catch (const std::runtime_error &) {
	}
	/* Freed by the handle (a leak or a second free shows in the sanitizer build). */
	EXPECT_NE(seen, nullptr);
}

TEST(CxxPool, ReleaseAdoptAndReset)
{
	pool p = make("192.168.23.0/31");
	ippool *raw = p.release();
	EXPECT_FALSE(p);
	EXPECT_EQ(p.size(), 0u); /* owns nothing, as size() says */
	ASSERT_NE(raw, nullptr);
	EXPECT_EQ(raw->listsize, 2u);
	EXPECT_EQ(p.release(), nullptr);
	/* Adopted again, then reset: freed once, by reset(). */
	auto adopted = pool::adopt(raw);
	ASSERT_TRUE(adopted);
	pool q = std::move(adopted).value();
	EXPECT_EQ(q.size(), 2u);
	EXPECT_EQ(q.get(), raw);
	q.reset();
	EXPECT_FALSE(q);
	q.reset(); /* nothing owned: nothing freed */
	/* No pool to adopt. */
	EXPECT_EQ(pool::adopt(nullptr).refusal(), refusal::refused);
}

/* A member of another pool: refused and logged, both pools unchanged. */
TEST(CxxPool, MemberOfAnotherPoolIsRefused)
{
	pool p = make("192.168.23.0/31");
	pool q = make("192.168.23.0/31");
	auto theirs = q.allocate(a("0.0.0.0"));
	ASSERT_TRUE(theirs);

	LogCapture log;
	auto back = p.give_back(theirs.value());
	EXPECT_FALSE(back);
	EXPECT_EQ(back.refusal(), refusal::refused);
	EXPECT_EQ(log.text(), "Member is not of this pool\n");
	ippool_member *m = theirs.value();
	auto adopted = p.adopt_lease(m);
	EXPECT_FALSE(adopted);
	EXPECT_EQ(m, theirs.value()) << "a refused adoption leaves the pointer";
	EXPECT_EQ(pool_check(p.get(), {}, 2), "");
	EXPECT_EQ(pool_check(q.get(), {theirs.value()}, 2), "");
	EXPECT_TRUE(q.give_back(theirs.value()));
}

/* adopt_lease(): a member handed out by the pool, held from then on; the caller's pointer cleared.
 */
TEST(CxxPool, AdoptALease)
{
	pool p = make("192.168.23.0/31");
	auto got = p.allocate(a("0.0.0.0"));
	ASSERT_TRUE(got);
	ippool_member *m = got.value();
	{
		auto held = p.adopt_lease(m);
		ASSERT_TRUE(held);
		EXPECT_EQ(m, nullptr);
		EXPECT_EQ(held.value().get(), got.value());
		EXPECT_EQ(p.leases(), 1u);
	}
	EXPECT_EQ(p.leases(), 0u);
	EXPECT_EQ(pool_check(p.get(), {}, 2), "");
	/* Not in use, or nothing: refused. */
	m = got.value();
	EXPECT_FALSE(p.adopt_lease(m));
	ippool_member *none = nullptr;
	EXPECT_FALSE(p.adopt_lease(none));
	EXPECT_EQ(pool_check(p.get(), {}, 2), "");
}

/* A lease taken from a temporary result by const reference lives as long as the reference. */
TEST(CxxPool, LeaseBoundToAReferenceLives)
{
	pool p = make("192.168.23.0/31");
	{
		const lease &l = p.lease(a("0.0.0.0")).value();
		EXPECT_TRUE(l);
		EXPECT_EQ(p.leases(), 1u);
		EXPECT_EQ(pool_check(p.get(), {l.get()}, 2), "");
	}
	EXPECT_EQ(p.leases(), 0u);
	EXPECT_EQ(pool_check(p.get(), {}, 2), "");
}

/* from_text(): numeric texts only, whole texts only. */
TEST(CxxPool, FromTextReadsNumericTextsOnly)
{
	using namespace std::string_view_literals;
	const std::string_view refused[] = {
	        "010.0.0.0/30",              /* the resolver would read 8.0.0.0 */
	        "localhost/30",              /* the resolver would be asked */
	        "10.0.0.0\0/8"sv,            /* a C text would end at the zero byte: a /32 */
	        "10.0.0.0/8\0"sv, "10.1/30", /* a short form */
	};
	for (std::string_view text : refused) {
		SCOPED_TRACE(std::string(text));
		LogCapture log;
		auto made = pool::from_text(text);
		EXPECT_FALSE(made);
		EXPECT_EQ(made.refusal(), refusal::refused);
		auto as_static = pool::from_text("10.0.0.0/30", text);
		EXPECT_FALSE(as_static);
		auto as_blacklist = pool::from_text("10.0.0.0/30", {}, 0, {text});
		EXPECT_FALSE(as_blacklist);
	}
}

/* The reasons of every refusal, as ippool_strerror() gives them. */
TEST(CxxPool, ReasonsOfTheRefusals)
{
	EXPECT_STREQ(gwcore::reason(refusal::all_dynamic_addresses_occupied),
	             "No more IP addresses available");
	EXPECT_STREQ(gwcore::reason(refusal::unknown_pdp_address_or_type),
	             "MS requested unsupported PDP context type");
	for (refusal r :
	     {refusal::refused, refusal::service_not_supported, refusal::system_failure,
	      refusal::all_dynamic_addresses_occupied, refusal::unknown_pdp_address_or_type}) {
		EXPECT_EQ(gwcore::refusal_of(gwcore::code_of(r)), r);
		EXPECT_STREQ(gwcore::reason(r), ippool_strerror(gwcore::code_of(r)));
	}
}

/* Misuses that compile but must not go unnoticed: each ends the process loudly. */
using CxxPoolDeathTest = ThreadsafeDeathTest;

TEST_F(CxxPoolDeathTest, MisusesEndTheProcess)
{
	const struct {
		const char *name;
		void (*misuse)();
		const char *report;
	} cases[] = {
	        {"value of a refused result",
	         [] {
		         pool p = make("10.0.0.0/32", "", IPPOOL_SKIP_NETWORK);
		         LogCapture log;
		         auto got = p.allocate(a("0.0.0.0"));
		         (void)got.value();
	         },
	         "Assert failed value_.has_value\\(\\)"},
	        {"value of a refused pool", [] { (void)pool::from_text("10.0.0.0/").value(); },
	         "Assert failed value_.has_value\\(\\)"},
	        {"refusal of a success",
	         [] {
		         auto made = pool::from_text("10.0.0.0/30");
		         (void)made.refusal();
	         },
	         "Assert failed rc_ != 0"},
	        {"pool freed with a lease alive",
	         [] {
		         auto *l = new lease;
		         {
			         pool p = make("10.0.0.0/30");
			         *l = p.lease(a("0.0.0.0")).value();
		         }
	         },
	         "Assert failed s_->leases == 0"},
	        {"pool handed over with a lease alive",
	         [] {
		         pool p = make("10.0.0.0/30");
		         auto l = p.lease(a("0.0.0.0")).value();
		         ippool_free(p.release());
	         },
	         "Assert failed s_->leases == 0"},
	        {"pool assigned over with a lease alive",
	         [] {
		         pool p = make("10.0.0.0/30");
		         auto l = p.lease(a("0.0.0.0")).value();
		         p = pool();
	         },
	         "Assert failed s_->leases == 0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_DEATH(c.misuse(), c.report);
	}
}

} // namespace
