// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The store's statistics as Prometheus text (the exposition format 0.0.4):
// the store handle's figures, a node's on PostgreSQL, and every recorded
// pool's under the label pool="NAME". Each family is written once, with its
// HELP and TYPE lines and then all its samples, as the format demands.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gwcore/lease.h>

#include "gw_guard.h"
#include "lease_ops.h"

namespace
{

// The name must be the same text that the samples after it use, since nothing else ties them to
// this header. The help text goes in unescaped, so it must hold no backslash or line feed; the
// literals passed here hold neither.
void family(std::string &t, const char *name, const char *type, const char *help)
{
	t += "# HELP ";
	t += name;
	t += ' ';
	t += help;
	t += "\n# TYPE ";
	t += name;
	t += ' ';
	t += type;
	t += '\n';
}

// The parameter widens narrower unsigned fields; a negative argument would turn into a huge count.
std::string number(uint64_t v)
{
	return std::to_string(v);
}

// Microseconds since 1970 as seconds with their fraction, exactly.
std::string seconds(int64_t us)
{
	// The longest result, for INT64_MIN, is 21 characters and the terminator, so nothing is cut.
	char b[40];
	// Integer arithmetic keeps all six digits, which a double could round away: 42 gives 0.000042.
	// Below zero, division truncates towards zero, so quotient and remainder are negated after it;
	// negating us itself would overflow for INT64_MIN. The minus is written out because the whole
	// part may be 0: -500000 gives -0.500000.
	if (us >= 0)
		snprintf(b, sizeof(b), "%" PRId64 ".%06" PRId64, us / 1000000, us % 1000000);
	else
		snprintf(b, sizeof(b), "-%" PRId64 ".%06" PRId64, -(us / 1000000), -(us % 1000000));
	return b;
}

// A sample without labels or timestamp, so the scraper dates it by its own clock. Samples with
// labels are put together in pool_family() and pools_text().
void sample(std::string &t, const char *name, const std::string &value)
{
	t += name;
	t += ' ';
	t += value;
	t += '\n';
}

// A label value: pool names are printable ASCII, of which backslash and the
// double quote must be escaped.
std::string label(const char *v)
{
	std::string out;
	// The backslash goes in front of the character it escapes, so a"b becomes a\"b and the quote
	// doesn't end the label value early.
	for (; *v; ++v) {
		if (*v == '\\' || *v == '"')
			out += '\\';
		out += *v;
	}
	return out;
}

// The callback for foreach_pool(): ctx is the caller's vector, and each record is copied, so the
// text can be written after the walk has ended.
int collect_pool(const gwcore_lease_pool_stats *st, void *ctx)
{
	auto *pools = static_cast<std::vector<gwcore_lease_pool_stats> *>(ctx);
	// The exception is turned into a code here so that it doesn't unwind through the backend's
	// walk, which called this through a function pointer.
	try {
		pools->push_back(*st);
	} catch (const std::bad_alloc &) {
		return GWCORE_LEASE_ENOMEM;
	}
	return 0;
}

// One family over every pool: value(st) as text per pool.
template <class F>
void pool_family(std::string &t, const std::vector<gwcore_lease_pool_stats> &pools,
                 const char *name, const char *type, const char *help, F value)
{
	// The header is written even when there are no pools, leaving a family without samples.
	family(t, name, type, help);
	for (const gwcore_lease_pool_stats &st : pools) {
		t += name;
		t += "{pool=\"" + label(st.pool) + "\"} ";
		t += value(st);
		t += '\n';
	}
}

// The node flag picks the last group of families: change log figures or node figures, never both.
// Sums here cover the pools attached through this handle, while pools_text() covers the recorded
// ones, so the two need not add up to the same.
void store_text(std::string &t, const gwcore_lease_store_stats &st, bool node)
{
	family(t, "gwcore_lease_changes_total", "counter",
	       "Changes (leases taken, given back, renewed, reclaimed) made through this store "
	       "handle.");
	sample(t, "gwcore_lease_changes_total", number(st.changes));
	family(t, "gwcore_lease_batches_total", "counter",
	       "Transactions (flushes, batches) that made the changes durable.");
	sample(t, "gwcore_lease_batches_total", number(st.batches));
	family(t, "gwcore_lease_renewed_total", "counter",
	       "Leases renewed through this handle, over the pools attached through it.");
	sample(t, "gwcore_lease_renewed_total", number(st.renewed));
	family(t, "gwcore_lease_reclaimed_total", "counter",
	       "Expired leases reclaimed through this handle, over the pools attached through it.");
	sample(t, "gwcore_lease_reclaimed_total", number(st.reclaimed));
	family(t, "gwcore_lease_held", "gauge",
	       "Addresses held down now, over the pools attached through this handle.");
	sample(t, "gwcore_lease_held", number(st.held));
	family(t, "gwcore_lease_expired", "gauge",
	       "Leases past their end not yet reclaimed, over the pools attached through this "
	       "handle.");
	sample(t, "gwcore_lease_expired", number(st.expired));
	family(t, "gwcore_lease_oldest_lease_timestamp_seconds", "gauge",
	       "When the oldest lease of the attached pools was taken (0 without leases).");
	sample(t, "gwcore_lease_oldest_lease_timestamp_seconds", seconds(st.oldest_us));
	// The early return keeps the node families below out of the text altogether, rather than
	// showing them as zeros.
	if (!node) {
		family(t, "gwcore_lease_log_changes", "gauge",
		       "Changes in the store's change log not yet folded into its snapshot.");
		sample(t, "gwcore_lease_log_changes", number(st.log_changes));
		family(t, "gwcore_lease_compactions_total", "counter",
		       "Passes that folded the change log into a new snapshot, through this "
		       "handle.");
		sample(t, "gwcore_lease_compactions_total", number(st.compactions));
		return;
	}
	family(t, "gwcore_lease_node_generation", "gauge",
	       "The node's current generation (0 while it holds none).");
	sample(t, "gwcore_lease_node_generation", std::to_string(st.generation));
	family(t, "gwcore_lease_node_blocks", "gauge", "Blocks the node owns.");
	sample(t, "gwcore_lease_node_blocks", number(st.blocks));
	family(t, "gwcore_lease_node_members", "gauge", "Members of the node's blocks.");
	sample(t, "gwcore_lease_node_members", number(st.members));
	family(t, "gwcore_lease_node_free", "gauge", "Free members of the node's blocks.");
	sample(t, "gwcore_lease_node_free", number(st.free));
	family(t, "gwcore_lease_node_claims_total", "counter", "Free blocks the node claimed.");
	sample(t, "gwcore_lease_node_claims_total", number(st.claims));
	family(t, "gwcore_lease_node_takeovers_total", "counter",
	       "Expired blocks of other nodes the node took over.");
	sample(t, "gwcore_lease_node_takeovers_total", number(st.takeovers));
	family(t, "gwcore_lease_node_fenced_total", "counter", "Ownerships the node lost.");
	sample(t, "gwcore_lease_node_fenced_total", number(st.fenced));
	family(t, "gwcore_lease_node_reconnects_total", "counter",
	       "Connections made again after a loss.");
	sample(t, "gwcore_lease_node_reconnects_total", number(st.reconnects));
	family(t, "gwcore_lease_node_is_fenced", "gauge",
	       "1 while the node holds no valid ownership.");
	// Reduced to exactly 0 or 1, whatever nonzero value the field has.
	sample(t, "gwcore_lease_node_is_fenced", number(st.is_fenced ? 1 : 0));
}

// Walks the pools once per family, not once per pool: a family's samples must stand together, so
// one pass writing all of a pool's figures would break the format.
void pools_text(std::string &t, const std::vector<gwcore_lease_pool_stats> &pools, bool node)
{
	using st_t = gwcore_lease_pool_stats;
	family(t, "gwcore_lease_pool_leases", "gauge",
	       "Recorded leases of the pool by kind (held addresses not counted).");
	// Written by hand because pool_family() knows one label and one sample per pool. A pool p with
	// 3 dynamic leases and 1 static gives {pool="p",kind="dynamic"} 3 and {pool="p",kind="static"}
	// 1; summing over kind gives its recorded leases.
	for (const st_t &st : pools) {
		std::string p = label(st.pool);
		t += "gwcore_lease_pool_leases{pool=\"" + p + "\",kind=\"dynamic\"} " +
		     number(st.dynamic_leases) + "\n";
		t += "gwcore_lease_pool_leases{pool=\"" + p + "\",kind=\"static\"} " +
		     number(st.static_leases) + "\n";
	}
	pool_family(t, pools, "gwcore_lease_pool_held", "gauge", "Addresses held down now.",
	            [](const st_t &s) { return number(s.held); });
	pool_family(t, pools, "gwcore_lease_pool_expired", "gauge",
	            "Leases past their end not yet reclaimed.",
	            [](const st_t &s) { return number(s.expired); });
	pool_family(t, pools, "gwcore_lease_pool_renewed_total", "counter",
	            "Leases renewed through this store handle since it was opened.",
	            [](const st_t &s) { return number(s.renewed); });
	pool_family(t, pools, "gwcore_lease_pool_reclaimed_total", "counter",
	            "Expired leases reclaimed through this store handle since it was opened.",
	            [](const st_t &s) { return number(s.reclaimed); });
	pool_family(t, pools, "gwcore_lease_pool_lifetime_seconds", "gauge",
	            "The recorded lifetime of a lease (0: until released).",
	            [](const st_t &s) { return number(s.lifetime_s); });
	pool_family(t, pools, "gwcore_lease_pool_hold_down_seconds", "gauge",
	            "The recorded hold-down of an address whose lease ended (0: none).",
	            [](const st_t &s) { return number(s.hold_down_s); });
	// Kept in microseconds, unlike the two durations above, hence seconds() instead of number().
	pool_family(t, pools, "gwcore_lease_pool_oldest_lease_timestamp_seconds", "gauge",
	            "When the pool's oldest recorded lease was taken (0 without leases).",
	            [](const st_t &s) { return seconds(s.oldest_us); });
	if (!node)
		return;
	pool_family(t, pools, "gwcore_lease_pool_blocks", "gauge",
	            "Blocks the pool's dynamic prefix is cut into.",
	            [](const st_t &s) { return number(s.blocks); });
	pool_family(t, pools, "gwcore_lease_pool_blocks_owned", "gauge",
	            "Blocks of the pool a node claimed.",
	            [](const st_t &s) { return number(s.blocks_owned); });
	pool_family(t, pools, "gwcore_lease_pool_nodes_live", "gauge",
	            "Nodes whose ownership of a block of the pool runs.",
	            [](const st_t &s) { return number(s.nodes_live); });
}

} // namespace

extern "C" {

// Returns 0 even when the text was cut: the caller detects that by *needed >= dstlen. A call with
// dst NULL and dstlen 0 only measures; the buffer then takes *needed + 1 bytes, though the text
// may have grown by the next call.
int gwcore_lease_format_metrics(struct gwcore_lease_store *store, char *dst, size_t dstlen,
                                size_t *needed)
{
	GWCORE_GUARD(store, "lease store");
	// Set before the checks, so that every failure leaves it 0.
	if (needed)
		*needed = 0;
	// A NULL dst is accepted only with a length of 0. The message needs a store to hold it, so a
	// NULL store gets the code alone.
	if (!store || (!dst && dstlen)) {
		if (store)
			store->err = "no buffer for the metrics text";
		return GWCORE_LEASE_EINVAL;
	}
	// From here on a failure leaves dst an empty string.
	if (dstlen)
		dst[0] = 0;
	// Only a PostgreSQL store is a node: a SQLite store's node figures
	// would be zeros that say nothing.
	bool node = store->is_node();
	// The whole text is built here before dst is filled, so a failure halfway leaves no partial
	// text and the full length is known.
	std::string t;
	try {
		std::vector<gwcore_lease_pool_stats> pools;
		int rc = store->foreach_pool(collect_pool, &pools);
		// collect_pool() can't reach the store's err, so its message is set here; other codes go
		// back with what the backend reported.
		if (rc == GWCORE_LEASE_ENOMEM)
			store->err = "out of memory reading the pools' statistics";
		if (rc != 0)
			return rc;
		// Zeroed and sized as get_stats() expects; a figure the backend doesn't fill is written as
		// 0.
		gwcore_lease_store_stats st{};
		st.size = sizeof(st);
		store->get_stats(st);
		store_text(t, st, node);
		pools_text(t, pools, node);
	} catch (const std::bad_alloc &) {
		store->err = "out of memory writing the metrics text";
		return GWCORE_LEASE_ENOMEM;
	}
	// With dstlen 0 the subtraction would wrap around. With dstlen 16 and a longer text, 15 bytes
	// are copied and dst[15] ends them.
	if (dstlen) {
		size_t n = std::min(t.size(), dstlen - 1);
		std::memcpy(dst, t.data(), n);
		dst[n] = 0;
	}
	// The full length without the terminator, not the number of bytes copied.
	if (needed)
		*needed = t.size();
	return 0;
}
}
