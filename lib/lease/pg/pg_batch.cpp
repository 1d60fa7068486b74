// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// One batch of requests as one transaction (gwcore_pgstore::run_batch): the
// node's batch counter raised, the database's view of every owner and
// address the batch names read, each request planned in order against that
// view and the node's blocks, then the rows written (single leases under
// their block rows' locks, releases, inserts settled against rows other
// nodes wrote meanwhile) and committed. The answers are given only once
// the commit is done; the pool's refusals are its own words (pg_refusals.h).
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pg_batch.h"
#include "pg_engine.h"
#include "pg_refusals.h"

using namespace gwpg;

namespace gwpg::batch
{

void Batch::run()
{
	s_.batch_no = 0;
	s_.batch_changes = 0;
	reads_only_ = true;
	for (size_t i = 0; i < n_; i++)
		reads_only_ = reads_only_ && (ops_[i].kind == GWCORE_PGSTORE_FIND ||
		                              ops_[i].kind == GWCORE_PGSTORE_FIND_OWNER);
	begin();
	for (size_t i = 0; i < n_; i++)
		plan(i);
	if (!reads_only_) {
		write_together();
		for (auto &p : b_.inserts)
			if (!p.done)
				refuse_op(p.op, -1, store_not_recorded);
		s_.db.commit();
	}
	s_.batch_no = 0;
	s_.st.batches++;
	s_.st.changes += s_.batch_changes;
	s_.st.renewed += b_.renewed;
	if (s_.lifetime_s && (!b_.inserts.empty() || !b_.updates.empty()))
		s_.reclaim_due_in(s_.lifetime_s);
	if (s_.hold_down_s && !b_.updates.empty())
		s_.reclaim_due_in(s_.hold_down_s);
}

// The node's batch counter, raised in the batch's own transaction: it tells
// whether the batch committed should the connection break while it
// commits. Its row lock keeps the node's blocks from being taken over until
// the batch ends. Sent with BEGIN and the batch's view (every owner and
// address it names) in one round trip: the view is read after the counter,
// in the same transaction, and a node whose ownership ran out fails at the
// counter, the view not even run.
void Batch::begin()
{
	std::vector<std::string> owners, finds;
	for (size_t i = 0; i < n_; i++) {
		if (ops_[i].kind == GWCORE_PGSTORE_FIND)
			finds.push_back(text_of(ops_[i].addr));
		else
			owners.push_back(ops_[i].owner);
	}
	s_.db.queue("BEGIN");
	s_.db.queue(sql::batch_counter, {s_.pool, s_.node, std::to_string(s_.gen)});
	s_.db.queue(sql::batch_view, {s_.pool, text_array(owners), text_array(finds)});
	// Lookups write nothing but the counter: they commit in the same round
	// trip. Should the connection break meanwhile, they are simply asked
	// again (batch_no is not set yet).
	if (reads_only_)
		s_.db.queue("COMMIT");
	std::vector<Result> r = s_.db.sync();
	const Result &mine = r[1];
	if (PQntuples(mine.get()) != 1) {
		DbError e("ownership expired at the database", false);
		e.expired = true;
		throw e;
	}
	s_.batch_no = std::stoll(value(mine, 0, 0));
	s_.batch_xid = value(mine, 0, 1);
	s_.batch_now_us = std::stoll(value(mine, 0, 2));
	s_.batch_pid = s_.db.backend_pid();
	const Result &view = r[2];
	for (int i = 0; i < PQntuples(view.get()); i++) {
		Lease l = lease_of(view, i);
		b_.by_addr[l.addr] = l;
		b_.by_owner[l.owner] = l;
	}
}

void Batch::plan(size_t i)
{
	const gwcore_pgstore_op &op = ops_[i];
	if (op.kind == GWCORE_PGSTORE_FIND) {
		plan_find(i);
		return;
	}
	auto held = b_.by_owner.find(op.owner);
	bool lease = held != b_.by_owner.end() && !held->second.held;
	if (op.kind == GWCORE_PGSTORE_FIND_OWNER) {
		// Neither a lease that ended nor a held address is found.
		if (!lease || held->second.expired) {
			res_[i].rc = 1;
			return;
		}
		answer(i, held->second);
		std::snprintf(res_[i].owner, sizeof(res_[i].owner), "%s", op.owner);
	} else if (op.kind == GWCORE_PGSTORE_RELEASE) {
		if (!lease)
			refuse_op(i, -1, store_holds_nothing);
		else if (s_.hold_down_s)
			plan_hold(i, held);
		else
			plan_release(i, held);
	} else if (op.kind == GWCORE_PGSTORE_RENEW) {
		if (!lease || held->second.expired)
			refuse_op(i, -1, store_holds_nothing);
		else
			plan_renew(i, held);
	} else if (held != b_.by_owner.end()) {
		// ALLOC: an owner keeps what it holds, wherever it took it,
		// renewed; an address held for it is its lease again.
		plan_again(i, held);
	} else {
		plan_alloc(i);
	}
}

void Batch::plan_find(size_t i)
{
	auto it = b_.by_addr.find(text_of(ops_[i].addr));
	// A held address and a lease that ended are no lease to find.
	if (it == b_.by_addr.end() || it->second.held || it->second.expired) {
		res_[i].rc = 1;
		return;
	}
	answer(i, it->second);
	res_[i].addr = ops_[i].addr;
	std::snprintf(res_[i].owner, sizeof(res_[i].owner), "%s", it->second.owner.c_str());
}

void Batch::plan_release(size_t i, Held held)
{
	if (held == b_.by_owner.end()) {
		refuse_op(i, -1, store_holds_nothing);
		return;
	}
	Lease l = held->second;
	if (l.block < 0 && l.is_static && !sp_.v6) {
		uint64_t pos = position_of(sp_, parse_text(l.addr, true));
		if (within_space(sp_, pos))
			l.block = block_of(sp_, pos);
	}
	answer(i, l);
	b_.by_addr.erase(l.addr);
	b_.by_owner.erase(held);
	// A renewal this batch planned is no more: the row goes.
	b_.updates.erase(l.owner);
	// A row this batch has not written yet is simply not written.
	bool planned = false;
	for (auto &p : b_.inserts)
		if (!p.done && p.lease.owner == l.owner) {
			p.done = true;
			planned = true;
		}
	if (!planned) {
		b_.deletes.push_back(l);
		b_.delete_ops.push_back(i);
	}
	if (l.block >= 0) {
		in46_addr a = parse_text(l.addr, false);
		unlocal(a);
		if (!s_.blocks.count(static_cast<uint32_t>(l.block)))
			b_.foreign_blocks.push_back(l.block);
	}
}

void Batch::plan_alloc(size_t i)
{
	const gwcore_pgstore_op &op = ops_[i];
	bool named = (op.addr.len == 4 && op.addr.v4.s_addr != 0) ||
	             (op.addr.len == 16 && !IN6_IS_ADDR_UNSPECIFIED(&op.addr.v6));
	if ((op.addr.len == 4) == (sp_.v6 == 1) && op.addr.len != 0) {
		refuse_op(i, -220, pool_other_family);
		return;
	}
	Pending p;
	p.op = i;
	p.lease.owner = op.owner;
	p.lease.node = s_.node;
	p.lease.taken_us = s_.batch_now_us;
	p.lease.ends_us = ends_of_lease();
	bool planned = op.wantstatic ? plan_static(op, named, p) : plan_dynamic(op, named, p);
	if (planned)
		keep_planned(p);
}

bool Batch::plan_static(const gwcore_pgstore_op &op, bool named, Pending &p)
{
	if (sp_.static_text.empty()) {
		refuse_op(p.op, -200, pool_static_not_allowed);
		return false;
	}
	if (!named || !in46a_within_prefix(&op.addr, &sp_.stat.addr, sp_.stat.prefixlen)) {
		refuse_op(p.op, -1, pool_static_out_of_range);
		return false;
	}
	p.addr = op.addr;
	p.lease.is_static = true;
	p.named = true;
	// An IPv4 static range may overlap the dynamic prefix: the static lease
	// then holds its block's member of the same address, as a single lease
	// does.
	uint64_t pos = position_of(sp_, op.addr);
	if (sp_.v6 || !within_space(sp_, pos) || b_.by_addr.count(text_of(op.addr)))
		return true;
	uint32_t blk = block_of(sp_, pos);
	p.lease.block = blk;
	auto own = s_.blocks.find(blk);
	ippool_member *m = nullptr;
	in46_addr req = op.addr;
	if (own == s_.blocks.end()) {
		b_.foreign_blocks.push_back(blk);
	} else if (ippool_getip(own->second.pool, &m, &req) == 0 && !m->inuse &&
	           ippool_newip(own->second.pool, &m, &req, 0) == 0) {
		own->second.inuse++;
		p.local = true;
	}
	return true;
}

bool Batch::plan_dynamic(const gwcore_pgstore_op &op, bool named, Pending &p)
{
	in46_addr want = op.addr;
	if (want.len == 16)
		want.len = 8;
	bool in_pool = named && within_space(sp_, position_of(sp_, want));
	long long blk = in_pool ? block_of(sp_, position_of(sp_, want)) : -1;
	// A named address that is taken elsewhere is a wish that cannot be
	// granted: the requester gets another member, as the pool does for a
	// dynamic request.
	if (in_pool && !s_.blocks.count(static_cast<uint32_t>(blk)) &&
	    !b_.by_addr.count(text_of(want))) {
		// Outside this node's blocks: a single lease under the block
		// row's lock.
		p.addr = want;
		p.lease.block = blk;
		p.named = true;
		b_.foreign_blocks.push_back(blk);
		return true;
	}
	std::optional<in46_addr> got = take_local(in_pool ? &want : nullptr);
	p.local = true;
	if (!got)
		got = take_any(p.local);
	if (!got) {
		refuse_op(p.op, -211, pool_exhausted);
		return false;
	}
	p.addr = *got;
	p.lease.block = block_of(sp_, position_of(sp_, p.addr));
	return true;
}

// The planned row joins the batch's view, unless the member is held: a
// member this node's pool took for free that an owner read in this batch
// holds (a single lease the pool has not seen yet) stays marked used, and a
// dynamic request gets another.
void Batch::keep_planned(Pending &p)
{
	p.lease.addr = text_of(p.addr);
	while (!p.named && b_.by_addr.count(p.lease.addr)) {
		std::optional<in46_addr> other = take_any(p.local);
		if (!other) {
			refuse_op(p.op, -211, pool_exhausted);
			return;
		}
		p.addr = *other;
		p.lease.block = block_of(sp_, position_of(sp_, p.addr));
		p.lease.addr = text_of(p.addr);
	}
	if (b_.by_addr.count(p.lease.addr)) {
		refuse_op(p.op, -204, pool_in_use);
		return;
	}
	b_.by_addr[p.lease.addr] = p.lease;
	b_.by_owner[p.lease.owner] = p.lease;
	answer(p.op, p.lease);
	b_.inserts.push_back(p);
}

// The writes in one round trip: the locks of others' blocks, the deletes,
// the updates and the inserts, each statement seeing what the ones before
// it wrote, as when sent one by one. Their results are taken in that order
// too. A release that met a row changed since the batch read it releases
// its owner's present row (release_missed) only after the inserts ran: an
// insert that met that row (its owner released and allocating again in the
// same batch, or its address) is not written, and is settled against the
// rows read after release_missed, so it is inserted again in the next
// round, as it would have been inserted at once had the release come
// first.
void Batch::write_together()
{
	std::vector<Pending *> todo = unwritten();
	int at = 0, dels = -1, upds = -1, ins = -1;
	if (!b_.foreign_blocks.empty()) {
		queue_locks();
		at += 2;
	}
	if (!b_.deletes.empty()) {
		queue_deletes();
		dels = at++;
	}
	if (!b_.updates.empty()) {
		queue_updates();
		upds = at++;
	}
	if (!todo.empty()) {
		queue_inserts(todo);
		ins = at++;
	}
	if (!at)
		return;
	std::vector<Result> r = s_.db.sync();
	if (dels >= 0)
		deleted(r[size_t(dels)]);
	if (upds >= 0)
		updated(r[size_t(upds)]);
	if (ins >= 0 && inserted(0, todo, r[size_t(ins)]))
		insert_rounds(1);
}

// Insert, then settle the rows that met an existing lease: an owner that
// took an address elsewhere meanwhile keeps that one; an address another
// node took as a single lease stays marked used here and the requester gets
// another member.
void Batch::insert_rounds(int from)
{
	for (int round = from; round < 8; round++) {
		std::vector<Pending *> todo = unwritten();
		if (todo.empty())
			return;
		queue_inserts(todo);
		if (!inserted(round, todo, s_.db.sync().front()))
			return;
	}
}

// The row lock that orders single leases against claims and takeovers of
// their blocks; the counter tells the owner to look.
void Batch::queue_locks()
{
	s_.db.queue(sql::lock_blocks, {s_.pool, int_array(b_.foreign_blocks)});
	s_.db.queue(sql::raise_blocks, {s_.pool, int_array(b_.foreign_blocks)});
}

void Batch::queue_deletes()
{
	std::vector<std::string> o, a;
	for (const auto &l : b_.deletes) {
		o.push_back(l.owner);
		a.push_back(l.addr);
	}
	s_.db.queue(sql::batch_deletes, {s_.pool, text_array(o), text_array(a)});
}

void Batch::deleted(const Result &del)
{
	s_.batch_changes += PQntuples(del.get());
	std::set<std::string> gone;
	for (int i = 0; i < PQntuples(del.get()); i++)
		gone.insert(value(del, i, 0));
	release_missed(gone);
}

// A row another transaction changed after this batch read it (released, or
// released and taken again, by another node): the release acts on what the
// database holds now, as if it came after that transaction, rather than
// answering a row it did not delete.
void Batch::release_missed(const std::set<std::string> &gone)
{
	std::vector<std::string> missed;
	for (const auto &l : b_.deletes)
		if (!gone.count(l.owner))
			missed.push_back(l.owner);
	if (missed.empty())
		return;
	Result now = s_.db.exec((std::string("DELETE FROM gwlease_leases WHERE pool = "
	                                     "$1 AND owner = ANY($2::text[]) AND NOT held "
	                                     "RETURNING ") +
	                         lease_columns)
	                                .c_str(),
	                        {s_.pool, text_array(missed)});
	s_.batch_changes += PQntuples(now.get());
	std::unordered_map<std::string, Lease> held_now;
	for (int i = 0; i < PQntuples(now.get()); i++)
		held_now[value(now, i, 0)] = lease_of(now, i);
	std::vector<long long> touched;
	for (size_t k = 0; k < b_.deletes.size(); k++) {
		if (gone.count(b_.deletes[k].owner))
			continue;
		auto h = held_now.find(b_.deletes[k].owner);
		if (h == held_now.end()) {
			refuse_op(b_.delete_ops[k], -1, store_holds_nothing);
			continue;
		}
		answer(b_.delete_ops[k], h->second);
		if (h->second.block >= 0) {
			unlocal(parse_text(h->second.addr, false));
			if (!s_.blocks.count(static_cast<uint32_t>(h->second.block)))
				touched.push_back(h->second.block);
		}
	}
	if (!touched.empty())
		s_.db.exec("UPDATE gwlease_blocks SET changes = changes + 1 WHERE pool = $1 AND "
		           "idx = ANY($2::int[])",
		           {s_.pool, int_array(touched)});
}

// The rows not yet written.
std::vector<Pending *> Batch::unwritten()
{
	std::vector<Pending *> todo;
	for (auto &p : b_.inserts)
		if (!p.done)
			todo.push_back(&p);
	return todo;
}

// Ends as the database's clock has them: now() plus the lifetime (a lease)
// or the hold-down (taken and given back in this batch).
void Batch::queue_inserts(const std::vector<Pending *> &todo)
{
	std::vector<std::string> a, o;
	std::vector<bool> s, h;
	std::vector<long long> b;
	for (const Pending *p : todo) {
		a.push_back(p->lease.addr);
		o.push_back(p->lease.owner);
		s.push_back(p->lease.is_static);
		h.push_back(p->lease.held);
		b.push_back(p->lease.block);
	}
	s_.db.queue(sql::batch_inserts,
	            {s_.pool, s_.node, text_array(a), text_array(o), bool_array(s), int_array(b),
	             bool_array(h), std::to_string(s_.lifetime_s), std::to_string(s_.hold_down_s)});
}

// The rows of todo the insert wrote, and those it met settled; false once
// nothing is left to settle.
bool Batch::inserted(int round, const std::vector<Pending *> &todo, const Result &ins)
{
	std::set<std::string> written;
	for (int i = 0; i < PQntuples(ins.get()); i++)
		written.insert(value(ins, i, 0));
	s_.batch_changes += written.size();
	std::vector<Pending *> met;
	for (Pending *p : todo) {
		if (written.count(p->lease.owner))
			p->done = true;
		else
			met.push_back(p);
	}
	if (met.empty())
		return false;
	Conflicts c = read_conflicts(met);
	for (Pending *p : met)
		if (!p->done)
			settle(*p, round, c);
	return true;
}

// The rows the unwritten inserts met: of their owners, at their addresses.
Conflicts Batch::read_conflicts(const std::vector<Pending *> &todo)
{
	std::vector<std::string> co, ca;
	for (const Pending *p : todo) {
		co.push_back(p->lease.owner);
		ca.push_back(p->lease.addr);
	}
	Result r = s_.db.exec((std::string("SELECT ") + lease_columns +
	                       " FROM gwlease_leases WHERE pool = $1 AND "
	                       "(owner = ANY($2::text[]) OR addr = ANY($3::text[]))")
	                              .c_str(),
	                      {s_.pool, text_array(co), text_array(ca)});
	Conflicts c;
	for (int i = 0; i < PQntuples(r.get()); i++) {
		c.by_owner[value(r, i, 0)] = lease_of(r, i);
		c.by_addr[value(r, i, 1)] = value(r, i, 0);
	}
	return c;
}

void Batch::settle(Pending &p, int round, const Conflicts &c)
{
	auto ho = c.by_owner.find(p.lease.owner);
	if (ho != c.by_owner.end()) {
		if (ho->second.addr != p.lease.addr && p.local)
			unlocal(p.addr);
		met_own_row(p, ho->second);
		p.done = true;
		return;
	}
	if (!c.by_addr.count(p.lease.addr))
		return;
	if (p.lease.is_static || round == 7) {
		if (p.local)
			unlocal(p.addr);
		refuse_op(p.op, -204, pool_in_use);
		p.done = true;
		return;
	}
	// Keep the foreign member marked used, with every other row of its
	// block the pool has not seen yet; take another.
	uint32_t idx = block_of(sp_, position_of(sp_, p.addr));
	if (!p.named && b_.refreshed.insert(idx).second)
		refresh_block(idx);
	std::optional<in46_addr> got = take_any(p.local);
	if (!got) {
		refuse_op(p.op, -211, pool_exhausted);
		p.done = true;
		return;
	}
	p.named = false;
	p.addr = *got;
	p.lease.addr = text_of(*got);
	p.lease.block = block_of(sp_, position_of(sp_, *got));
	answer(p.op, p.lease);
}

void Batch::refresh_block(uint32_t idx)
{
	auto it = s_.blocks.find(idx);
	if (it != s_.blocks.end())
		s_.mark_rows(it->second);
	auto d = b_.donors.m.find(idx);
	if (d != b_.donors.m.end())
		s_.mark_rows(d->second);
}

// A free member of b, or nullopt.
std::optional<in46_addr> Batch::take_from(Block &b)
{
	if (b.inuse >= b.members)
		return std::nullopt;
	in46_addr any{};
	any.len = sp_.v6 ? 16 : 4;
	ippool_member *m = nullptr;
	if (ippool_newip(b.pool, &m, &any, 0) != 0)
		return std::nullopt;
	b.inuse++;
	return m->addr;
}

bool Batch::in_block(const Block &b, const std::string &addr) const
{
	in46_addr a = parse_text(addr, false);
	if (a.len != (sp_.v6 ? 8 : 4) && !(sp_.v6 && a.len == 16))
		return false;
	uint64_t pos = position_of(sp_, a);
	return within_space(sp_, pos) && block_of(sp_, pos) == b.idx;
}

// Build the next block of another node with room left, under its row's
// lock; false when the database has none.
bool Batch::add_donor()
{
	std::vector<long long> skip;
	for (const auto &[idx, b] : s_.blocks)
		skip.push_back(idx);
	for (const auto &[idx, b] : b_.donors.m)
		skip.push_back(idx);
	std::string q = "SELECT b.idx, b.changes FROM gwlease_blocks b WHERE b.pool = $1 "
	                "AND b.idx <> ALL($2::int[]) AND (SELECT count(*) FROM "
	                "gwlease_leases l WHERE l.pool = b.pool AND l.block = b.idx) < "
	                "$3::bigint ORDER BY b.idx LIMIT 1 FOR UPDATE OF b";
	std::vector<std::string> args{s_.pool, int_array(skip), std::to_string(s_.block_members())};
	Result d = s_.db.exec((q + " SKIP LOCKED").c_str(), args);
	// Room only under another batch's lock: wait for it, as the lease
	// table is what says whether the pool is full.
	if (PQntuples(d.get()) == 0)
		d = s_.db.exec(q.c_str(), args);
	if (PQntuples(d.get()) == 0)
		return false;
	uint32_t idx = static_cast<uint32_t>(std::stoul(value(d, 0, 0)));
	Block b = s_.load_block(idx, std::stoll(value(d, 0, 1)));
	// What this batch read or plans in the block is taken too.
	for (const auto &[addr, held] : b_.by_addr)
		if (in_block(b, addr))
			gwcore_pgstore::take_member(b, parse_text(addr, false));
	b_.donors.m[idx] = b;
	b_.foreign_blocks.push_back(idx);
	return true;
}

// A member of another block, or nullopt when the pool is full.
std::optional<in46_addr> Batch::take_donor()
{
	for (;;) {
		for (auto &[idx, b] : b_.donors.m)
			if (std::optional<in46_addr> a = take_from(b))
				return a;
		if (b_.donors.done)
			return std::nullopt;
		if (!add_donor()) {
			b_.donors.done = true;
			return std::nullopt;
		}
	}
}

// Any free member: this node's blocks first, then single leases.
std::optional<in46_addr> Batch::take_any(bool &local)
{
	for (auto &[idx, b] : s_.blocks)
		if (std::optional<in46_addr> a = take_from(b)) {
			local = true;
			return a;
		}
	local = false;
	return take_donor();
}

// A member from this node's blocks (the named one, when given); nullopt
// when none is free.
std::optional<in46_addr> Batch::take_local(const in46_addr *named)
{
	if (!named) {
		for (auto &[idx, b] : s_.blocks)
			if (std::optional<in46_addr> a = take_from(b))
				return a;
		return std::nullopt;
	}
	auto it = s_.blocks.find(block_of(sp_, position_of(sp_, *named)));
	ippool_member *m = nullptr;
	in46_addr req = *named;
	if (req.len == 8)
		req.len = 16;
	if (it != s_.blocks.end() && ippool_newip(it->second.pool, &m, &req, 0) == 0) {
		it->second.inuse++;
		return m->addr;
	}
	return std::nullopt;
}

void Batch::unlocal(const in46_addr &a)
{
	uint32_t idx = block_of(sp_, position_of(sp_, a));
	auto it = s_.blocks.find(idx);
	if (it != s_.blocks.end())
		gwcore_pgstore::release_member(it->second, a);
	auto d = b_.donors.m.find(idx);
	if (d != b_.donors.m.end())
		gwcore_pgstore::release_member(d->second, a);
}

void Batch::answer(size_t i, const Lease &l)
{
	res_[i].rc = 0;
	res_[i].addr = parse_text(l.addr, l.is_static);
	res_[i].is_static = l.is_static;
	res_[i].taken_us = l.taken_us;
	res_[i].ends_us = l.ends_us;
	res_[i].held = l.held ? 1 : 0;
	std::snprintf(res_[i].node, sizeof(res_[i].node), "%s", l.node.c_str());
}

} // namespace gwpg::batch

void gwcore_pgstore::run_batch(const gwcore_pgstore_op *ops, gwcore_pgstore_result *res, size_t n)
{
	batch::Batch(*this, ops, res, n).run();
}
