// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The C++ layer's calls for leases that end and for the store's tools:
// renew, reclaim, attach by the recorded definition, reconcile and check
// with callables (what they throw carried out of the C call), the metrics
// text as a string; a moved-from store refuses them all.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/lease.hpp>

#include "lease_helpers.h"

namespace
{

using gwcore::lease::pool;
using gwcore::lease::store;

int64_t now_us = 1767225600000000; // 2026-01-01T00:00:00Z
int64_t clock_of_test(void *)
{
	return now_us;
}

class LeaseCxxLifetime : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		now_us = 1767225600000000;
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.create = 1;
		o.clock_us = clock_of_test;
		auto opened = store::open(uri, &o);
		ASSERT_TRUE(opened) << opened.detail();
		st = std::move(opened.value());
		PoolConfig cfg = PoolConfig::of("10.0.0.0/24");
		cfg.name = "internet";
		gwcore_lease_pool_config c = cfg.c();
		c.lifetime_s = 60;
		auto attached = st.attach(c);
		ASSERT_TRUE(attached) << attached.detail();
		p = attached.value().get();
	}
	pool internet() const
	{
		return pool(p);
	}
	gwcore_lease take(const std::string &owner)
	{
		auto got = internet().alloc(owner, addr_of("0.0.0.0"));
		EXPECT_TRUE(got) << owner << ": " << got.what();
		return got ? got.value() : gwcore_lease{};
	}
	std::vector<std::string> owners()
	{
		std::vector<std::string> out;
		EXPECT_EQ(st.for_each([&](const gwcore_lease &l) {
			out.emplace_back(reinterpret_cast<const char *>(l.owner), l.owner_len);
		}),
		          0);
		return out;
	}

	TempDir dir;
	std::string uri = "sqlite:" + dir.file("l.db");
	store st;
	gwcore_lease_pool *p = nullptr;
};

TEST_F(LeaseCxxLifetime, RenewReclaimAndAttachRecorded)
{
	gwcore_lease first = take("imsi-1");
	EXPECT_EQ(first.expires_us, now_us + 60000000);
	now_us += 30000000;
	auto renewed = internet().renew("imsi-1");
	ASSERT_TRUE(renewed) << renewed.what();
	EXPECT_EQ(renewed.value().expires_us, now_us + 60000000);
	EXPECT_EQ(internet().renew("imsi-2").code(), GWCORE_LEASE_ENOENT);
	take("imsi-2");
	now_us += 61000000;
	// Both ended: renewal refused, reclaim takes both.
	EXPECT_EQ(internet().renew("imsi-1").code(), GWCORE_LEASE_ENOENT);
	auto reclaimed = internet().reclaim();
	ASSERT_TRUE(reclaimed);
	EXPECT_EQ(reclaimed.value(), 2u);
	EXPECT_EQ(owners(), std::vector<std::string>{});
	EXPECT_EQ(internet().reclaim().value(), 0u);

	// Attached already through this handle; another handle attaches it by
	// its definition, lifetime included.
	EXPECT_EQ(st.attach_recorded("internet").code(), GWCORE_LEASE_EBUSY);
	EXPECT_EQ(st.attach_recorded("nothing").code(), GWCORE_LEASE_ENOENT);
	take("imsi-3");
	ASSERT_EQ(st.close(), 0);
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.clock_us = clock_of_test;
	auto again = store::open(uri, &o);
	ASSERT_TRUE(again);
	auto recorded = again.value().attach_recorded("internet");
	ASSERT_TRUE(recorded) << recorded.detail();
	auto l = recorded.value().find("imsi-3");
	ASSERT_TRUE(l);
	now_us += 1000000;
	EXPECT_EQ(recorded.value().renew("imsi-3").value().expires_us, now_us + 60000000);
}

TEST_F(LeaseCxxLifetime, ReconcileWithCallables)
{
	for (const char *o : {"imsi-1", "imsi-2", "imsi-3"})
		take(o);
	std::set<std::string> alive = {"imsi-2"};
	std::vector<std::string> told;
	auto report = [&](const gwcore_lease &l) { told.push_back(text_of(l.addr)); };
	auto dry = internet().reconcile(
	        [&](std::string_view o) { return alive.count(std::string(o)) > 0; }, true, report);
	ASSERT_TRUE(dry);
	EXPECT_EQ(dry.value(), 2u);
	EXPECT_EQ(told, (std::vector<std::string>{"10.0.0.0", "10.0.0.2"}));
	EXPECT_EQ(owners(), (std::vector<std::string>{"imsi-1", "imsi-2", "imsi-3"}));

	// What live() throws: nothing released, thrown here.
	EXPECT_THROW((void)internet().reconcile([](std::string_view o) -> bool {
		if (o == "imsi-2")
			throw std::runtime_error("control plane gone");
		return false;
	}),
	             std::runtime_error);
	EXPECT_EQ(owners(), (std::vector<std::string>{"imsi-1", "imsi-2", "imsi-3"}));

	// What report throws: the lease it was told of stays released.
	told.clear();
	EXPECT_THROW((void)internet().reconcile([](std::string_view) { return false; }, false,
	                                        [&](const gwcore_lease &l) {
		                                        told.push_back(text_of(l.addr));
		                                        throw std::logic_error("enough");
	                                        }),
	             std::logic_error);
	EXPECT_EQ(told, std::vector<std::string>{"10.0.0.0"});
	EXPECT_EQ(owners(), (std::vector<std::string>{"imsi-2", "imsi-3"}));

	// An int answer: negative stops with it.
	auto stopped = internet().reconcile([](std::string_view) { return -5; });
	EXPECT_EQ(stopped.code(), -5);
	auto run = internet().reconcile(
	        [&](std::string_view o) { return alive.count(std::string(o)) ? 1 : 0; });
	ASSERT_TRUE(run);
	EXPECT_EQ(run.value(), 1u);
	EXPECT_EQ(owners(), std::vector<std::string>{"imsi-2"});
}

TEST_F(LeaseCxxLifetime, CheckWithCallablesAndTheMetricsText)
{
	take("imsi-1");
	take("imsi-2");
	now_us += 61000000;
	std::vector<std::string> found;
	auto report = [&](const gwcore_lease_finding &f) {
		found.push_back(std::to_string(f.repaired) + " " + f.text);
	};
	auto checked = st.check(report);
	ASSERT_TRUE(checked) << checked.detail();
	EXPECT_EQ(checked.value(), 2u);
	const std::vector<std::string> expired = {
	        "0 pool internet: lease of imsi-1 on 10.0.0.0 expired at 2026-01-01T00:01:00Z, not "
	        "reclaimed",
	        "0 pool internet: lease of imsi-2 on 10.0.0.1 expired at 2026-01-01T00:01:00Z, not "
	        "reclaimed"};
	EXPECT_EQ(found, expired);
	EXPECT_EQ(st.check(report, "nothing").code(), GWCORE_LEASE_ENOENT);

	// What report throws stops the check and is thrown here; the repair
	// done before it stays done.
	EXPECT_THROW(
	        (void)st.check([](const gwcore_lease_finding &) { throw std::runtime_error("x"); },
	                       "internet", true),
	        std::runtime_error);
	EXPECT_EQ(owners(), std::vector<std::string>{});

	// Leases outside the prefix attached since (kept): confirm decides.
	ASSERT_TRUE(internet().alloc("imsi-5", addr_of("10.0.0.200")));
	ASSERT_TRUE(internet().alloc("imsi-6", addr_of("10.0.0.201")));
	ASSERT_EQ(st.close(), 0);
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.clock_us = clock_of_test;
	st = std::move(store::open(uri, &o).value());
	PoolConfig narrow = PoolConfig::of("10.0.0.0/25");
	narrow.name = "internet";
	narrow.keep = 1;
	auto attached = st.attach(narrow.c());
	ASSERT_TRUE(attached);
	p = attached.value().get();
	found.clear();
	std::vector<std::string> asked;
	ASSERT_TRUE(st.check(report, "internet", true, [&](const gwcore_lease_finding &f) {
		asked.emplace_back(reinterpret_cast<const char *>(f.lease.owner),
		                   f.lease.owner_len);
		return asked.size() == 1;
	}));
	EXPECT_EQ(asked, (std::vector<std::string>{"imsi-5", "imsi-6"}));
	EXPECT_EQ(found, (std::vector<std::string>{
	                         "1 pool internet: lease of imsi-5 on 10.0.0.200 outside "
	                         "10.0.0.0/25 static=-",
	                         "0 pool internet: lease of imsi-6 on 10.0.0.201 outside "
	                         "10.0.0.0/25 static=-"}));
	EXPECT_EQ(owners(), std::vector<std::string>{"imsi-6"});

	take("imsi-3");
	auto text = st.format_metrics();
	ASSERT_TRUE(text);
	size_t needed = 0;
	ASSERT_EQ(gwcore_lease_format_metrics(st.get(), nullptr, 0, &needed), 0);
	std::string c(needed + 1, '\0');
	ASSERT_EQ(gwcore_lease_format_metrics(st.get(), c.data(), c.size(), nullptr), 0);
	c.resize(needed);
	EXPECT_EQ(text.value(), c);
	EXPECT_NE(text.value().find(
	                  "gwcore_lease_pool_leases{pool=\"internet\",kind=\"dynamic\"} 2\n"),
	          std::string::npos);
	// This handle's changes: the attach without a lifetime taking the ends
	// of the two kept leases (one transaction), the drop, imsi-3's lease.
	EXPECT_NE(text.value().find("\ngwcore_lease_changes_total 4\n"), std::string::npos)
	        << text.value();
	EXPECT_NE(text.value().find("\ngwcore_lease_batches_total 3\n"), std::string::npos);

	// A moved-from store refuses every one of them.
	store gone = std::move(st);
	EXPECT_EQ(st.check(report).code(), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(st.format_metrics().code(), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(st.attach_recorded("internet").code(), GWCORE_LEASE_EINVAL);
	EXPECT_TRUE(gone.check(report));
}

} // namespace
