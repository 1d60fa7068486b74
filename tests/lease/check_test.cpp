// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The store's tools over the one interface, on SQLite: reconciling a pool
// with the owners alive (byte-exact owners, the dry run, a stop, a storage
// failure in the middle), checking the leases against the recorded
// definitions and repairing them, and the statistics as Prometheus text read
// by promtool and by python3's prometheus_client parser.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"
#include "run_program.h"
#include "sqlite_fault.h"

namespace
{

using gwcore::lease_detail::sqlite_fault_arm;
using gwcore::lease_detail::sqlite_fault_kind;
using gwcore::lease_detail::sqlite_fault_plan;
using gwcore::lease_detail::sqlite_fault_writes;

// An owner key as the tests print it: printable bytes as they are, others as \xNN.
std::string shown(const uint8_t *o, size_t n)
{
	std::string t;
	char b[5];
	for (size_t i = 0; i < n; ++i) {
		if (o[i] >= 0x21 && o[i] <= 0x7e && o[i] != '\\') {
			t += char(o[i]);
		} else {
			snprintf(b, sizeof(b), "\\x%02x", o[i]);
			t += b;
		}
	}
	return t;
}

// "OWNER ADDRESS" of a lease.
std::string line_of(const gwcore_lease &l)
{
	return shown(l.owner, l.owner_len) + " " + text_of(l.addr);
}

// Every field of every recorded lease, for a comparison that sees any change.
int full_line(const gwcore_lease *l, void *ctx)
{
	auto *out = static_cast<std::vector<std::string> *>(ctx);
	out->push_back(std::string(l->pool) + " " + line_of(*l) + (l->is_static ? " static" : "") +
	               " taken=" + std::to_string(l->taken_us) + " seq=" + std::to_string(l->seq) +
	               " expires=" + std::to_string(l->expires_us) +
	               " held=" + std::to_string(l->held));
	return 0;
}

class StoreTools : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Armed first, so that the store's files are under the failing layer.
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		uri = "sqlite:" + dir.file("l.db");
	}
	void TearDown() override
	{
		if (store)
			(void)gwcore_lease_close(store);
		ASSERT_EQ(sqlite_fault_arm({}), 0);
	}
	void open(const char *at = nullptr, int read_only = 0)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.create = read_only ? 0 : 1;
		o.read_only = read_only;
		ASSERT_EQ(gwcore_lease_open(&store, at ? at : uri.c_str(), &o), 0)
		        << gwcore_lease_errmsg(nullptr);
	}
	int close()
	{
		int rc = gwcore_lease_close(store);
		store = nullptr;
		return rc;
	}
	gwcore_lease_pool *attach(PoolConfig cfg, const std::string &name = "internet")
	{
		cfg.name = name;
		gwcore_lease_pool_config c = cfg.c();
		gwcore_lease_pool *p = nullptr;
		EXPECT_EQ(gwcore_lease_attach(store, &c, &p), 0) << gwcore_lease_errmsg(store);
		return p;
	}
	static int alloc(gwcore_lease_pool *p, const std::string &owner, const char *request,
	                 int wantstatic = 0)
	{
		in46_addr a = addr_of(request);
		return gwcore_lease_alloc(p, owner.data(), owner.size(), &a, wantstatic, nullptr);
	}
	std::vector<std::string> listing()
	{
		std::vector<std::string> out;
		EXPECT_EQ(gwcore_lease_foreach(store, nullptr, full_line, &out), 0);
		return out;
	}

	TempDir dir;
	std::string uri;
	gwcore_lease_store *store = nullptr;
};

// What reconcile asks and reports.
struct Live {
	explicit Live(std::set<std::string> a, int at = 0, int with = 0)
	    : alive(std::move(a)), stop_at(at), stop_with(with)
	{
	}
	std::set<std::string> alive;
	// live() answers stop_with at its stop_at-th call (1 first); 0: never.
	int stop_at = 0, stop_with = 0;
	int calls = 0;
	// report answers -7 at its report_stop_at-th call; 0: never.
	int report_stop_at = 0;
	std::vector<std::string> reported;
};

int live_fn(const void *owner, size_t len, void *ctx)
{
	auto *l = static_cast<Live *>(ctx);
	if (++l->calls == l->stop_at)
		return l->stop_with;
	return l->alive.count(std::string(static_cast<const char *>(owner), len)) ? 1 : 0;
}

int report_fn(const gwcore_lease *lease, void *ctx)
{
	auto *l = static_cast<Live *>(ctx);
	l->reported.push_back(line_of(*lease));
	return int(l->reported.size()) == l->report_stop_at ? -7 : 0;
}

class Reconcile : public StoreTools
{
      protected:
	// Owners that differ from one another by one byte, a trailing byte, or
	// the bytes after an embedded NUL; each given the next address.
	const std::vector<std::string> owners = {"imsi-1",    "imsi-2", "imsi-1x",
	                                         {"a\0b", 3}, "a",      "imsi-3"};
	gwcore_lease_pool *pool = nullptr;

	void fill()
	{
		open();
		pool = attach(PoolConfig::of("10.0.0.0/24"));
		ASSERT_NE(pool, nullptr);
		for (const std::string &o : owners)
			ASSERT_EQ(alloc(pool, o, "0.0.0.0"), 0);
	}
	// OWNER ADDRESS of each lease still recorded, in address order.
	std::vector<std::string> left()
	{
		std::vector<std::string> out;
		for (const std::string &l : listing())
			out.push_back(
			        l.substr(l.find(' ') + 1, l.find(" taken=") - l.find(' ') - 1));
		return out;
	}
};

// Owners are compared byte for byte: an owner one byte longer, one byte
// different, or with bytes after a NUL is not the owner alive. What is
// released is reported in address order and counted; the rest stays.
TEST_F(Reconcile, ReleasesExactlyTheOwnersNotAlive)
{
	const std::vector<std::string> all = {"imsi-1 10.0.0.0",  "imsi-2 10.0.0.1",
	                                      "imsi-1x 10.0.0.2", "a\\x00b 10.0.0.3",
	                                      "a 10.0.0.4",       "imsi-3 10.0.0.5"};
	struct Case {
		const char *what;
		std::set<std::string> alive;
		std::vector<std::string> released;
		std::vector<std::string> stays;
	} cases[] = {
	        {"all alive", {owners.begin(), owners.end()}, {}, all},
	        {"none alive", {}, all, {}},
	        {"some alive",
	         {"imsi-1", "a", "imsi-3", "imsi-4"},
	         {"imsi-2 10.0.0.1", "imsi-1x 10.0.0.2", "a\\x00b 10.0.0.3"},
	         {"imsi-1 10.0.0.0", "a 10.0.0.4", "imsi-3 10.0.0.5"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fill();
		uint64_t seq = gwcore_lease_last_seq(store);
		Live live{c.alive};
		uint64_t count = 99;
		EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &live, 0, report_fn, &live, &count),
		          0);
		EXPECT_EQ(live.calls, 6);
		EXPECT_EQ(live.reported, c.released);
		EXPECT_EQ(count, c.released.size());
		EXPECT_EQ(left(), c.stays);
		// One change per release, each durable (synchronous mode).
		EXPECT_EQ(gwcore_lease_last_seq(store), seq + c.released.size());
		EXPECT_EQ(gwcore_lease_durable_seq(store), seq + c.released.size());
		// A released address is free again: the pool agrees with the store.
		EXPECT_EQ(pool_agrees(store, pool, "internet"), "");
		ASSERT_EQ(close(), 0);
		// Durable: a reopened store has the same leases.
		open();
		pool = attach(PoolConfig::of("10.0.0.0/24"));
		EXPECT_EQ(left(), c.stays);
		ASSERT_EQ(close(), 0);
		std::remove(dir.file("l.db").c_str());
	}
}

// A dry run reports what it would release, counts it, and changes nothing:
// every field of every lease and the sequence numbers are as before.
TEST_F(Reconcile, DryRunChangesNothing)
{
	fill();
	std::vector<std::string> before = listing();
	uint64_t last = gwcore_lease_last_seq(store), durable = gwcore_lease_durable_seq(store);
	Live live{{"imsi-1", "a"}};
	uint64_t count = 0;
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &live, 1, report_fn, &live, &count), 0);
	EXPECT_EQ(live.reported, (std::vector<std::string>{"imsi-2 10.0.0.1", "imsi-1x 10.0.0.2",
	                                                   "a\\x00b 10.0.0.3", "imsi-3 10.0.0.5"}));
	EXPECT_EQ(count, 4u);
	EXPECT_EQ(listing(), before);
	EXPECT_EQ(gwcore_lease_last_seq(store), last);
	EXPECT_EQ(gwcore_lease_durable_seq(store), durable);
	EXPECT_EQ(pool_agrees(store, pool, "internet"), "");
	// The same owners are found again by a real run.
	Live again{{"imsi-1", "a"}};
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &again, 0, nullptr, nullptr, &count), 0);
	EXPECT_EQ(count, 4u);
	EXPECT_EQ(left(), (std::vector<std::string>{"imsi-1 10.0.0.0", "a 10.0.0.4"}));
}

// live() stops the run with its negative answer before anything is
// released; report stops it after what it was told of, which stays released.
TEST_F(Reconcile, StopsWhereLiveOrReportSays)
{
	fill();
	std::vector<std::string> before = listing();
	Live live{{}, 3, -5};
	uint64_t count = 99;
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &live, 0, report_fn, &live, &count), -5);
	EXPECT_EQ(live.calls, 3); // asked no more after its stop
	EXPECT_EQ(count, 0u);
	EXPECT_EQ(live.reported, std::vector<std::string>{});
	EXPECT_EQ(listing(), before);

	Live stop{{}};
	stop.report_stop_at = 2;
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &stop, 0, report_fn, &stop, &count), -7);
	EXPECT_EQ(stop.reported, (std::vector<std::string>{"imsi-1 10.0.0.0", "imsi-2 10.0.0.1"}));
	EXPECT_EQ(count, 2u);
	EXPECT_EQ(left(), (std::vector<std::string>{"imsi-1x 10.0.0.2", "a\\x00b 10.0.0.3",
	                                            "a 10.0.0.4", "imsi-3 10.0.0.5"}));
	EXPECT_EQ(pool_agrees(store, pool, "internet"), "");

	EXPECT_EQ(gwcore_lease_reconcile(pool, nullptr, &live, 0, nullptr, nullptr, &count),
	          GWCORE_LEASE_EINVAL);
	EXPECT_EQ(count, 0u);
	EXPECT_EQ(gwcore_lease_reconcile(nullptr, live_fn, &live, 0, nullptr, nullptr, &count),
	          GWCORE_LEASE_EINVAL);
}

// A release that cannot be written (an I/O error of the file layer) stops
// the run with GWCORE_LEASE_EIO; the count says how many were released
// before, and after a reopen exactly those are gone.
TEST_F(Reconcile, AStorageFailureInTheMiddleKeepsWhatWasReleased)
{
	// The writes of the first release, on a store built the same way.
	fill();
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	ASSERT_EQ(gwcore_lease_release(pool, "imsi-2", 6, nullptr), 0);
	long first = sqlite_fault_writes();
	ASSERT_GT(first, 0);
	ASSERT_EQ(close(), 0);
	std::remove(dir.file("l.db").c_str());

	fill();
	sqlite_fault_plan plan;
	plan.fail = sqlite_fault_kind::write_eio;
	plan.fail_at = first; // the first write of the second release
	plan.fail_onward = true;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
	Live live{{"imsi-1", "a"}};
	uint64_t count = 0;
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &live, 0, report_fn, &live, &count),
	          GWCORE_LEASE_EIO);
	EXPECT_EQ(count, 1u);
	EXPECT_EQ(live.reported, std::vector<std::string>{"imsi-2 10.0.0.1"});
	EXPECT_EQ(close(), GWCORE_LEASE_EFAILED);
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	open();
	pool = attach(PoolConfig::of("10.0.0.0/24"));
	EXPECT_EQ(left(),
	          (std::vector<std::string>{"imsi-1 10.0.0.0", "imsi-1x 10.0.0.2",
	                                    "a\\x00b 10.0.0.3", "a 10.0.0.4", "imsi-3 10.0.0.5"}));
	EXPECT_EQ(pool_agrees(store, pool, "internet"), "");
}

class Metrics : public StoreTools
{
      protected:
	std::string text()
	{
		size_t needed = 0;
		EXPECT_EQ(gwcore_lease_format_metrics(store, nullptr, 0, &needed), 0);
		std::vector<char> buf(needed + 1);
		size_t again = 0;
		EXPECT_EQ(gwcore_lease_format_metrics(store, buf.data(), buf.size(), &again), 0);
		EXPECT_EQ(again, needed);
		EXPECT_EQ(std::strlen(buf.data()), needed);
		return std::string(buf.data(), needed);
	}
	std::string file_of(const std::string &t)
	{
		std::string path = dir.file("metrics" + std::to_string(++files) + ".txt");
		FILE *f = fopen(path.c_str(), "w");
		EXPECT_NE(f, nullptr);
		if (f) {
			fwrite(t.data(), 1, t.size(), f);
			fclose(f);
		}
		return path;
	}
	int files = 0;
};

// Every sample as python's parser reads it: "NAME{LABEL=VALUE,...} VALUE" with
// the labels in name order and the value with six decimals, sorted.
const char reader[] =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "text = open(sys.argv[1], encoding='utf-8', newline='').read()\n"
        "out = []\n"
        "for f in text_string_to_metric_families(text):\n"
        "    for s in f.samples:\n"
        "        labels = ','.join('%s=%s' % (k, s.labels[k]) for k in sorted(s.labels))\n"
        "        out.append('%s %s{%s} %.6f' % (f.type, s.name, labels, s.value))\n"
        "print('\\n'.join(sorted(out)))\n";

std::string seconds6(int64_t us)
{
	char b[40];
	snprintf(b, sizeof(b), "%lld.%06lld", static_cast<long long>(us / 1000000),
	         static_cast<long long>(us % 1000000));
	return b;
}

int oldest_of(const gwcore_lease *l, void *ctx)
{
	auto *m = static_cast<std::map<std::string, int64_t> *>(ctx);
	int64_t &o = (*m)[l->pool];
	if (!l->held && (!o || l->taken_us < o))
		o = l->taken_us;
	return 0;
}

// The text of a store with two pools (one of them named with the characters
// a label must escape) is accepted by promtool and read back by an
// independent parser to the exact figures of the store.
TEST_F(Metrics, ReadBackExactlyByTwoParsers)
{
	ASSERT_EQ(access(GWCORE_PROMTOOL, X_OK), 0)
	        << "promtool (Debian's prometheus package) is needed: sh scripts/setup.sh";
	open();
	gwcore_lease_pool *a = attach(PoolConfig::of("10.0.0.0/24", "10.1.0.0/28"), "internet");
	gwcore_lease_pool *b = attach(PoolConfig::of("2001:db8::/56"), "we\"ird\\pool");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(alloc(a, "imsi-1", "0.0.0.0"), 0);
	ASSERT_EQ(alloc(a, "imsi-2", "0.0.0.0"), 0);
	ASSERT_EQ(alloc(a, "imsi-3", "10.1.0.3", 1), 0);
	ASSERT_EQ(alloc(a, "imsi-4", "0.0.0.0"), 0);
	ASSERT_EQ(gwcore_lease_release(a, "imsi-4", 6, nullptr), 0);
	ASSERT_EQ(alloc(b, "imsi-9", "::"), 0);
	std::map<std::string, int64_t> oldest;
	ASSERT_EQ(gwcore_lease_foreach(store, nullptr, oldest_of, &oldest), 0);
	ASSERT_EQ(oldest.size(), 2u);
	gwcore_lease_store_stats st{};
	st.size = sizeof(st);
	ASSERT_EQ(gwcore_lease_get_stats(store, &st), 0);

	std::string t = text();
	std::string path = file_of(t);
	ProgramResult p = run_program(
	        "/bin/sh", {"-c", "exec \"$0\" check metrics <\"$1\"", GWCORE_PROMTOOL, path});
	EXPECT_EQ(p.exit_status, 0) << p.out << p.err;
	EXPECT_EQ(p.out + p.err, "");

	ProgramResult py = run_program(GWCORE_PYTHON3, {"-c", reader, path});
	ASSERT_EQ(py.exit_status, 0) << py.err;
	const std::string A = "pool=internet", B = "pool=we\"ird\\pool";
	std::vector<std::string> want = {
	        "counter gwcore_lease_batches_total{} 6.000000",
	        "counter gwcore_lease_changes_total{} 6.000000",
	        "counter gwcore_lease_pool_reclaimed_total{" + A + "} 0.000000",
	        "counter gwcore_lease_pool_reclaimed_total{" + B + "} 0.000000",
	        "counter gwcore_lease_pool_renewed_total{" + A + "} 0.000000",
	        "counter gwcore_lease_pool_renewed_total{" + B + "} 0.000000",
	        "counter gwcore_lease_reclaimed_total{} 0.000000",
	        "counter gwcore_lease_renewed_total{} 0.000000",
	        "gauge gwcore_lease_expired{} 0.000000",
	        "gauge gwcore_lease_held{} 0.000000",
	        "gauge gwcore_lease_oldest_lease_timestamp_seconds{} " + seconds6(st.oldest_us),
	        "gauge gwcore_lease_pool_expired{" + A + "} 0.000000",
	        "gauge gwcore_lease_pool_expired{" + B + "} 0.000000",
	        "gauge gwcore_lease_pool_held{" + A + "} 0.000000",
	        "gauge gwcore_lease_pool_held{" + B + "} 0.000000",
	        "gauge gwcore_lease_pool_hold_down_seconds{" + A + "} 0.000000",
	        "gauge gwcore_lease_pool_hold_down_seconds{" + B + "} 0.000000",
	        "gauge gwcore_lease_pool_leases{kind=dynamic," + A + "} 2.000000",
	        "gauge gwcore_lease_pool_leases{kind=dynamic," + B + "} 1.000000",
	        "gauge gwcore_lease_pool_leases{kind=static," + A + "} 1.000000",
	        "gauge gwcore_lease_pool_leases{kind=static," + B + "} 0.000000",
	        "gauge gwcore_lease_pool_lifetime_seconds{" + A + "} 0.000000",
	        "gauge gwcore_lease_pool_lifetime_seconds{" + B + "} 0.000000",
	        "gauge gwcore_lease_pool_oldest_lease_timestamp_seconds{" + A + "} " +
	                seconds6(oldest["internet"]),
	        "gauge gwcore_lease_pool_oldest_lease_timestamp_seconds{" + B + "} " +
	                seconds6(oldest["we\"ird\\pool"]),
	};
	std::sort(want.begin(), want.end());
	EXPECT_EQ(split_lines(py.out), want) << t;
	// A SQLite store is no node: none of a node's figures.
	EXPECT_EQ(t.find("gwcore_lease_node_"), std::string::npos);
}

// As snprintf(): a buffer too short holds the text's first bytes and a NUL,
// and the needed length is the whole text's, whatever the buffer.
TEST_F(Metrics, ACutBufferGivesTheLengthNeeded)
{
	open();
	gwcore_lease_pool *a = attach(PoolConfig::of("10.0.0.0/24"), "internet");
	ASSERT_EQ(alloc(a, "imsi-1", "0.0.0.0"), 0);
	std::string whole = text();
	ASSERT_GT(whole.size(), 100u);
	for (size_t len : {size_t(1), size_t(2), size_t(100), whole.size(), whole.size() + 1}) {
		SCOPED_TRACE(len);
		std::vector<char> buf(len + 8, 'x');
		size_t needed = 0;
		EXPECT_EQ(gwcore_lease_format_metrics(store, buf.data(), len, &needed), 0);
		EXPECT_EQ(needed, whole.size());
		size_t kept = std::min(len - 1, whole.size());
		EXPECT_EQ(std::string(buf.data(), kept), whole.substr(0, kept));
		EXPECT_EQ(buf[kept], '\0');
		EXPECT_EQ(buf[len], 'x'); // not a byte past the buffer
	}
	size_t needed = 7;
	EXPECT_EQ(gwcore_lease_format_metrics(store, nullptr, 5, &needed), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(needed, 0u);
	EXPECT_EQ(gwcore_lease_format_metrics(nullptr, nullptr, 0, &needed), GWCORE_LEASE_EINVAL);
}

} // namespace
