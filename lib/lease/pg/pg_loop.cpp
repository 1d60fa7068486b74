// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The event loop of a postgresql:// store: requests queue per pool, go to
// the store's thread as one batch per pool with none in flight, and come
// back as completions; the blocking calls queue one request and wait for it
// within the request's bound.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include <poll.h>

#include <gwcore/lease.h>
#include "lease_pg.h"

#include "pg_jobs.h"
#include "pg_refusals.h"
#include "pg_store.h"

namespace gwcore::lease_detail
{

namespace
{

// What an answer of -1 means: the engine's reason, by its words.
enum class cause { unavailable, not_held, static_range };

cause cause_of(const gwcore_pgstore_result &r)
{
	if (std::strcmp(r.text, gwpg::store_holds_nothing) == 0)
		return cause::not_held;
	if (std::strcmp(r.text, gwpg::pool_static_out_of_range) == 0)
		return cause::static_range;
	return cause::unavailable;
}

// The engine's answer as the interface's result.
int result_of(const gwcore_pgstore_result &r)
{
	if (r.rc == 0)
		return 0;
	if (r.rc == 1)
		return GWCORE_LEASE_ENOENT;
	if (r.rc != -1)
		return r.rc; // the pool's own refusals, as they are
	switch (cause_of(r)) {
	case cause::not_held:
		return GWCORE_LEASE_ENOENT;
	case cause::static_range:
		return -1;
	default:
		return GWCORE_LEASE_EUNAVAIL;
	}
}

void fill(gwcore_lease &out, const pg_pool &p, const std::string &owner,
          const gwcore_pgstore_result &r, uint64_t seq)
{
	std::memset(&out, 0, sizeof(out));
	std::memcpy(out.pool, p.name.data(), std::min(p.name.size(), sizeof(out.pool) - 1));
	out.owner_len = std::min(owner.size(), sizeof(out.owner));
	std::memcpy(out.owner, owner.data(), out.owner_len);
	out.addr = r.addr;
	out.is_static = r.is_static ? 1 : 0;
	out.taken_us = r.taken_us;
	out.seq = seq;
	out.expires_us = r.ends_us;
	out.held = r.held ? 1 : 0;
	std::memcpy(out.node, r.node, std::min(std::strlen(r.node), sizeof(out.node) - 1));
}

// The rows a batch changed in the database as the engine counts them: more
// than its deletes means that it wrote a new lease. New leases of one batch
// share its time, later than that of any lease held before. A lease taken
// and given back in one batch is never written: neither row counts.
struct batch_view {
	bool inserted = false;
	int64_t newest = 0;
	std::unordered_set<std::string> fresh; // owners already given a new lease
};

batch_view view_of(const pg_batch_job &j, uint64_t changes_before)
{
	batch_view v;
	for (size_t i = 0; i < j.reqs.size(); i++)
		if (j.res[i].rc == 0 && j.reqs[i].kind == GWCORE_PGSTORE_ALLOC)
			v.newest = std::max(v.newest, j.res[i].taken_us);
	std::unordered_set<std::string> taken;
	uint64_t deletes = 0, unwritten = 0;
	for (size_t i = 0; i < j.reqs.size(); i++) {
		const pg_queued &q = j.reqs[i];
		if (j.res[i].rc != 0)
			continue;
		if (q.kind == GWCORE_PGSTORE_ALLOC && j.res[i].taken_us == v.newest)
			taken.insert(q.owner);
		else if (q.kind == GWCORE_PGSTORE_RELEASE)
			++(taken.erase(q.owner) ? unwritten : deletes);
	}
	v.inserted = unwritten > 0 || j.st.changes - changes_before > deletes;
	return v;
}

} // namespace

// The number an answer's lease has: a change gets the next one; an owner's
// lease this handle knows keeps its own; one read from the database has 0.
static uint64_t number_of(pg_store &s, pg_pool &p, const pg_queued &q,
                          const gwcore_pgstore_result &r, batch_view &v)
{
	if (q.kind == GWCORE_PGSTORE_RELEASE) {
		p.known.erase(q.owner);
		return ++s.last;
	}
	std::string owner = q.kind == GWCORE_PGSTORE_FIND ? std::string(r.owner) : q.owner;
	auto k = p.known.find(owner);
	bool same = k != p.known.end() && in46a_equal(&k->second.addr, &r.addr) &&
	            k->second.taken_us == r.taken_us;
	if (same)
		return k->second.seq;
	uint64_t seq = 0;
	if (q.kind == GWCORE_PGSTORE_ALLOC && v.inserted && r.taken_us == v.newest &&
	    v.fresh.insert(owner).second)
		seq = ++s.last;
	p.known[owner] = pg_known{r.addr, r.taken_us, seq};
	return seq;
}

void pg_store::settle_batch(pg_batch_job &j)
{
	pg_pool &p = *j.pool;
	batch_view v = view_of(j, j.changes_before);
	for (size_t i = 0; i < j.reqs.size(); i++) {
		const pg_queued &q = j.reqs[i];
		gwcore_lease_completion c{};
		c.ticket = q.ticket;
		c.user = q.user;
		c.result = result_of(j.res[i]);
		if (c.result == 0) {
			std::string owner =
			        q.kind == GWCORE_PGSTORE_FIND ? j.res[i].owner : q.owner;
			fill(c.lease, p, owner, j.res[i], number_of(*this, p, q, j.res[i], v));
		} else {
			// The engine's words (the pool's for its refusals), else the
			// result's own.
			const char *why =
			        *j.res[i].text ? j.res[i].text : gwcore_lease_strerror(c.result);
			std::snprintf(c.text, sizeof(c.text), "%s", why);
			if (c.result == GWCORE_LEASE_EUNAVAIL)
				err = why;
		}
		if (!q.internal)
			complete(c);
		else if (!abandoned.erase(q.ticket))
			answers[q.ticket] = c;
	}
	p.batch_in_flight = false;
}

void pg_store::settle_tick(pg_tick_job &j)
{
	j.pool->tick_in_flight = false;
	if (j.rc == 0)
		return;
	tick_failure = GWCORE_LEASE_EUNAVAIL;
	tick_why = "node " + node + " holds no valid ownership of pool " + j.pool->name +
	           " (fenced, or the server did not answer)";
}

void pg_store::collect()
{
	for (auto &job : worker.take_finished()) {
		if (auto *open = dynamic_cast<pg_open_job *>(job.get())) {
			open->taken = true;
			if (orphans.erase(open) && open->rc == 0) {
				auto c = std::make_shared<pg_close_job>();
				c->eng = open->eng;
				worker.post(c);
			}
			continue;
		}
		auto *nj = dynamic_cast<pg_node_job *>(job.get());
		if (!nj)
			continue;
		nj->taken = true;
		// Every lease reclaimed and hold ended is a change: it gets its
		// number, as a release does.
		const gwcore_pgstore_stats &was = nj->pool->st;
		last += (nj->st.reclaimed - was.reclaimed) + (nj->st.holds_ended - was.holds_ended);
		nj->pool->st = nj->st;
		nj->pool->tick_at_ms = nj->tick_at_ms;
		if (auto *b = dynamic_cast<pg_batch_job *>(nj))
			settle_batch(*b);
		else if (auto *t = dynamic_cast<pg_tick_job *>(nj))
			settle_tick(*t);
	}
}

void pg_store::send()
{
	for (auto &[name, p] : pools) {
		if (p->waiting.empty() || p->batch_in_flight)
			continue;
		auto job = std::make_shared<pg_batch_job>();
		job->pool = p.get();
		job->eng = p->eng;
		job->changes_before = p->st.changes;
		job->reqs.swap(p->waiting);
		p->batch_in_flight = true;
		worker.post(job);
	}
}

void pg_store::start_ticks(bool all)
{
	int64_t now = pg_mono_ms();
	for (auto &[name, p] : pools) {
		if (p->tick_in_flight || (!all && p->tick_at_ms > now))
			continue;
		auto job = std::make_shared<pg_tick_job>();
		job->pool = p.get();
		job->eng = p->eng;
		p->tick_in_flight = true;
		worker.post(job);
	}
}

int pg_store::submit(const gwcore_lease_request &req, uint64_t ticket)
{
	auto *p = static_cast<pg_pool *>(req.pool);
	if (!pg_owner_ok(req.owner, req.owner_len, err))
		return GWCORE_LEASE_EINVAL;
	pg_queued q;
	q.ticket = ticket;
	q.user = req.user;
	q.kind = req.kind == GWCORE_LEASE_REQ_ALLOC   ? GWCORE_PGSTORE_ALLOC
	         : req.kind == GWCORE_LEASE_REQ_RENEW ? GWCORE_PGSTORE_RENEW
	                                              : GWCORE_PGSTORE_RELEASE;
	q.owner.assign(static_cast<const char *>(req.owner), req.owner_len);
	q.addr = req.addr;
	q.wantstatic = req.wantstatic;
	p->waiting.push_back(std::move(q));
	return 0;
}

int pg_store::timeout_ms() const
{
	if (pools.empty())
		return -1;
	int64_t now = pg_mono_ms();
	int64_t next = -1;
	for (const auto &[name, p] : pools) {
		if (!p->waiting.empty() && !p->batch_in_flight)
			return 0;
		if (p->tick_in_flight)
			continue; // its end makes the descriptor readable
		int64_t left = std::max<int64_t>(p->tick_at_ms - now, 0);
		next = next < 0 ? left : std::min(next, left);
	}
	return static_cast<int>(next);
}

int pg_store::process()
{
	collect();
	send();
	start_ticks(false);
	int rc = tick_failure;
	if (rc)
		err = tick_why;
	tick_failure = 0;
	return rc;
}

int64_t pg_store::call_bound_ms() const
{
	// The engine answers within the request's bound; one job of the thread
	// may be ahead of the request (a tick, another pool's batch), with a
	// bound of its own.
	return 2 * int64_t(opts.request_timeout_ms) + 1000;
}

bool pg_store::wait_until(int64_t bound_ms, const std::function<bool()> &finished)
{
	int64_t end = pg_mono_ms() + bound_ms;
	for (;;) {
		collect();
		if (finished())
			return true;
		send();
		int64_t left = end - pg_mono_ms();
		if (left <= 0)
			return false;
		pollfd pfd{worker.fd(), POLLIN, 0};
		poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
	}
}

int pg_store::call(pg_pool &p, pg_queued q, gwcore_lease_completion &out)
{
	uint64_t id = next_internal++;
	q.ticket = id;
	q.internal = true;
	p.waiting.push_back(std::move(q));
	if (!wait_until(call_bound_ms(), [&] { return answers.count(id) != 0; })) {
		// Not sent yet: it never will be. In flight: its answer is dropped.
		auto &w = p.waiting;
		auto it = std::find_if(w.begin(), w.end(), [&](const pg_queued &x) {
			return x.internal && x.ticket == id;
		});
		if (it != w.end())
			w.erase(it);
		else
			abandoned.insert(id);
		err = "no answer from the database server within " +
		      std::to_string(call_bound_ms()) + " ms";
		return GWCORE_LEASE_EUNAVAIL;
	}
	out = answers[id];
	answers.erase(id);
	if (out.result != 0)
		err = out.text;
	return 0;
}

int pg_store::flush(gwcore_lease_flush_info *info)
{
	int rc = 0;
	if (!wait_until(2 * call_bound_ms(), [&] {
		    for (auto &[name, p] : pools)
			    if (!p->waiting.empty() || p->batch_in_flight)
				    return false;
		    return true;
	    })) {
		err = "submitted requests not answered within " +
		      std::to_string(2 * call_bound_ms()) + " ms";
		rc = GWCORE_LEASE_EUNAVAIL;
	}
	if (info) {
		info->count = rc ? 0 : last - flushed;
		info->durable_seq = last;
	}
	if (!rc)
		flushed = last;
	return rc;
}

int pg_store::tick(gwcore_lease_flush_info *info)
{
	if (info) {
		info->count = 0;
		info->durable_seq = last;
	}
	auto idle = [&] {
		for (auto &[name, p] : pools)
			if (p->tick_in_flight)
				return false;
		return true;
	};
	int64_t bound = call_bound_ms() * int64_t(pools.size() + 1);
	// A tick the loop started first: this one renews after it.
	if (!wait_until(bound, idle))
		return GWCORE_LEASE_EUNAVAIL;
	tick_failure = 0;
	uint64_t before = last;
	start_ticks(true);
	if (!wait_until(bound, idle)) {
		err = "a tick was not answered within " + std::to_string(bound) + " ms";
		return GWCORE_LEASE_EUNAVAIL;
	}
	if (info) {
		info->count = last - before;
		info->durable_seq = last;
	}
	int rc = tick_failure;
	if (rc)
		err = tick_why;
	tick_failure = 0;
	return rc;
}

bool pg_owner_ok(const void *owner, size_t len, std::string &err)
{
	const auto *b = static_cast<const unsigned char *>(owner);
	for (size_t i = 0; i < len;) {
		unsigned c = b[i];
		size_t n = c < 0x80         ? 1
		           : (c >> 5) == 6  ? 2
		           : (c >> 4) == 14 ? 3
		           : (c >> 3) == 30 ? 4
		                            : 0;
		bool ok = c != 0 && n && i + n <= len;
		for (size_t k = 1; ok && k < n; k++)
			ok = (b[i + k] & 0xc0) == 0x80;
		// Overlong forms, surrogates and code points past U+10FFFF are
		// refused as the server refuses them.
		if (ok && n > 1) {
			uint32_t cp = c & (0x7f >> n);
			for (size_t k = 1; k < n; k++)
				cp = (cp << 6) | (b[i + k] & 0x3f);
			static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
			ok = cp >= least[n] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
		}
		if (!ok) {
			err = "an owner key of a postgresql:// store is UTF-8 text without NUL "
			      "(byte " +
			      std::to_string(i) + " is not)";
			return false;
		}
		i += n;
	}
	return true;
}

} // namespace gwcore::lease_detail
