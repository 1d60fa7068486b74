// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The requests of a batch on leases that end: a lease renewed (ends from
// the batch's now), an address held for its owner on release (the row
// stays, so that its member stays taken on every node), a held address
// taken again by its owner (a lease again, taken now), and the rows so
// planned written in one statement.
#include <set>
#include <string>
#include <vector>

#include "pg_batch.h"
#include "pg_refusals.h"

using namespace gwpg;

namespace gwpg::batch
{

// The row of owner this batch plans to insert, or nullptr.
Pending *Batch::planned(const std::string &owner)
{
	for (auto &p : b_.inserts)
		if (!p.done && p.lease.owner == owner)
			return &p;
	return nullptr;
}

// A row read from the database written as how by this batch, request i
// answered by the write.
void Batch::update(size_t i, const Lease &l, RowWrite how)
{
	auto it = b_.updates.find(l.owner);
	// A row revived in this batch stays revived (taken now) when renewed.
	if (how == RowWrite::renew && it != b_.updates.end() && it->second.how != RowWrite::hold)
		how = it->second.how;
	b_.updates[l.owner] = RowUpdate{l.owner, l.addr, how};
	b_.update_ops[l.owner].push_back(i);
}

// RELEASE with a hold-down: the row stays, held for its owner until the
// hold ends, so that its member stays taken everywhere.
void Batch::plan_hold(size_t i, Held held)
{
	Lease &l = held->second;
	l.held = true;
	l.expired = false;
	l.ends_us = s_.batch_now_us + int64_t(s_.hold_down_s) * 1000000;
	b_.by_addr[l.addr] = l;
	answer(i, l);
	res_[i].held = 1;
	if (Pending *p = planned(l.owner))
		p->lease = l;
	else
		update(i, l, RowWrite::hold);
}

// ALLOC of an owner with a row: its lease renewed, or its held address a
// lease again.
void Batch::plan_again(size_t i, Held held)
{
	Lease &l = held->second;
	bool was_held = l.held;
	if (!was_held && !s_.lifetime_s && !l.ends_us) {
		answer(i, l);
		return;
	}
	made_lease(l, was_held);
	b_.by_addr[l.addr] = l;
	answer(i, l);
	if (Pending *p = planned(l.owner)) {
		p->lease = l;
		return;
	}
	update(i, l, was_held ? RowWrite::revive : RowWrite::renew);
	if (!was_held && s_.lifetime_s)
		b_.renewed++;
}

// RENEW of a lease: its end from now; without a lifetime nothing changes.
void Batch::plan_renew(size_t i, Held held)
{
	Lease &l = held->second;
	if (!s_.lifetime_s) {
		answer(i, l);
		return;
	}
	l.ends_us = ends_of_lease();
	b_.by_addr[l.addr] = l;
	answer(i, l);
	if (planned(l.owner))
		return;
	update(i, l, RowWrite::renew);
	b_.renewed++;
}

// l, as an owner's allocation again makes it: a lease ending a lifetime
// from this batch, and, when it was a held address, taken now by this node.
void Batch::made_lease(Lease &l, bool was_held) const
{
	l.held = false;
	l.expired = false;
	l.ends_us = ends_of_lease();
	if (was_held) {
		l.taken_us = s_.batch_now_us;
		l.node = s_.node;
	}
}

// ALLOC whose insert met its owner's row that another transaction wrote
// after this batch read (an earlier request of the owner that another node
// carried out, its client asking here since): an allocation again, as
// plan_again, so the lease lasts the lifetime from this batch, as answered,
// and not from the other node's; refused (nothing acknowledged) when that
// row changed once more.
void Batch::met_own_row(Pending &p, Lease l)
{
	bool was_held = l.held;
	if (!was_held && !s_.lifetime_s && !l.ends_us) {
		answer(p.op, l);
		return;
	}
	RowWrite how = was_held ? RowWrite::revive : RowWrite::renew;
	if (write_rows(s_.db, s_.pool, s_.node, s_.lifetime_s, s_.hold_down_s,
	               {RowUpdate{l.owner, l.addr, how}})
	            .empty()) {
		refuse_op(p.op, -1, store_not_recorded);
		return;
	}
	made_lease(l, was_held);
	if (was_held) {
		s_.batch_changes++;
	} else if (s_.lifetime_s) {
		b_.renewed++;
	}
	b_.by_addr[l.addr] = l;
	b_.by_owner[l.owner] = l;
	answer(p.op, l);
}

// The rows the batch renews, holds or revives; requests of an owner whose
// row another transaction changed since it was read are refused (nothing
// of theirs is acknowledged).
void Batch::queue_updates()
{
	std::vector<RowUpdate> rows;
	for (const auto &[owner, u] : b_.updates)
		rows.push_back(u);
	queue_rows(s_.db, s_.pool, s_.node, s_.lifetime_s, s_.hold_down_s, rows);
}

void Batch::updated(const Result &r)
{
	std::vector<std::string> done = rows_written(r);
	std::set<std::string> written(done.begin(), done.end());
	for (const auto &[owner, u] : b_.updates) {
		if (written.count(owner)) {
			if (u.how != RowWrite::renew)
				s_.batch_changes++;
			continue;
		}
		if (u.how == RowWrite::renew && b_.renewed)
			b_.renewed--;
		for (size_t i : b_.update_ops[owner])
			refuse_op(i, -1, store_not_recorded);
	}
}

} // namespace gwpg::batch
