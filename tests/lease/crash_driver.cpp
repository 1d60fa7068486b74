// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The load the crash test kills: random allocations and releases on one
// store file, every step announced on standard output before and after it
// happens, so that the test knows which changes can be on disk and which
// were reported durable.
//
//   crash_driver PATH sync|group SEED FLUSH_EVERY SNAPSHOT_AT FAIL_SYNC_AT
//                [CHANGES [CLOCK_US [IN_TICK]]]
//
// With CLOCK_US (above 0) the pool's leases have a lifetime and a hold-down
// (crash_config.h) on a clock of the driver's own that starts at CLOCK_US and
// only goes forward: owners are renewed, released or left to expire, and the
// store is ticked whenever a reclaim is due. IN_TICK aims a fault at a tick
// with records to end (one of the first few such ticks, by the seed):
//   kill      the process is killed (SIGKILL) in the middle of the slice,
//             at a random one of the store's readings of the clock there
//             (the slice reads it once, then once for each lease it ends)
//   copy      the power-cut copy is taken before one of the first three
//             writes from the tick on (in synchronous mode the tick's own;
//             in group mode the tick writes nothing, the next flush does)
//   sync      the tick's first log sync fails
//   -         none
// The line Z says that the fault is armed for the tick that follows.
//
// Lines, each written with one write() so that a kill never cuts one:
//   S                  about to open the store and restore the pool
//   O SEQ              restore done; SEQ the store's last sequence number
//   A SEQ OWNER        about to allocate (SEQ: the number the change gets)
//   a SEQ OWNER ADDR [EXPIRES]
//                      allocated (with a lifetime: SEQ the number the change
//                      got, EXPIRES the lease's end in microseconds)
//   x SEQ OWNER RC     refused (no change)
//   R SEQ OWNER        about to release
//   r SEQ OWNER ADDR   released
// and with a lifetime:
//   T US               the clock is about to read US (every later call until
//                      the next T line runs at it)
//   N SEQ OWNER        about to renew
//   n SEQ OWNER ADDR EXPIRES
//                      renewed
//   K SEQ              about to tick (SEQ: the number its first change gets)
//   c OWNER            the tick ended the lease or the hold of OWNER
//   k SEQ              the tick is done; SEQ its last change's number (the K
//                      line's SEQ - 1 when it changed nothing)
//   F                  about to flush (group commit)
//   D SEQ              every change up to SEQ is durable
//   P                  the power-cut copy was taken during the last call
//   E RC               a storage failure was reported (then exit 3)
// SNAPSHOT_AT and FAIL_SYNC_AT are write and sync counts of the fault VFS
// (-1: never). Without CHANGES it runs until killed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <tuple>

#include <signal.h>
#include <unistd.h>

#include <gwcore/lease.h>

#include "crash_config.h"
#include "sqlite_fault.h"

namespace
{

void say(const std::string &line)
{
	std::string l = line + "\n";
	if (write(STDOUT_FILENO, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
		_exit(4);
}

std::string owner_name(unsigned n)
{
	return "imsi" + std::to_string(262010000000000ull + n) + "/5";
}

bool snapshot_reported = false;

void after_call()
{
	if (!snapshot_reported && gwcore::lease_detail::sqlite_fault_snapshot_taken()) {
		snapshot_reported = true;
		say("P");
	}
}

[[noreturn]] void storage_failed(int rc)
{
	after_call();
	say("E " + std::to_string(rc));
	_exit(3);
}

// The driver's clock, read by the store through the options.
int64_t clock_now_us = 0;
// Readings of the clock left before the process kills itself; 0: never.
long kill_at_reading = 0;

int64_t read_clock(void *)
{
	if (kill_at_reading > 0 && --kill_at_reading == 0)
		raise(SIGKILL);
	return clock_now_us;
}

// The fault aimed at a tick (IN_TICK), and the ticks with records to end
// that pass before it is armed.
std::string tick_fault = "-";
long tick_fault_after = 0;

void set_clock(int64_t us)
{
	say("T " + std::to_string(us));
	clock_now_us = us;
}

// The power-cut copy's path.
std::string snapshot_path;

// owner -> (address, held, end) of every record of the pool.
using records = std::map<std::string, std::tuple<std::string, int, int64_t>>;

int collect(const gwcore_lease *l, void *ctx)
{
	auto &r = *static_cast<records *>(ctx);
	r[std::string(reinterpret_cast<const char *>(l->owner), l->owner_len)] =
	        std::make_tuple(std::string(in46a_ntoa(&l->addr)), l->held, l->expires_us);
	return 0;
}

records walk(gwcore_lease_store *store)
{
	records r;
	int rc = gwcore_lease_foreach(store, "crash", collect, &r);
	if (rc != 0)
		storage_failed(rc);
	return r;
}

// Tick once, saying which records the tick ended (those it changed or took
// away, as two walks of the pool around it show).
void tick(gwcore_lease_store *store, std::mt19937_64 &rng)
{
	records before = walk(store);
	long due = 0;
	for (auto &[owner, rec] : before)
		due += std::get<2>(rec) <= clock_now_us;
	if (due > 0 && tick_fault != "-" && tick_fault_after-- == 0) {
		say("Z");
		if (tick_fault == "kill") {
			long leases = 0;
			for (auto &[owner, rec] : before)
				leases += std::get<2>(rec) <= clock_now_us && !std::get<1>(rec);
			leases = std::min<long>(leases, GWCORE_LEASE_RECLAIM_SLICE);
			kill_at_reading =
			        1 + static_cast<long>(rng() % static_cast<uint64_t>(leases + 1));
		} else {
			gwcore::lease_detail::sqlite_fault_plan plan;
			plan.snapshot_path = snapshot_path;
			// A tick's commit writes at least one frame of the write-ahead
			// log (its header, then its page): the copy comes before one
			// of those two writes, inside the tick.
			if (tick_fault == "copy")
				plan.snapshot_at_write = static_cast<long>(rng() % 2);
			else
				plan.fail_sync_at = 0;
			if (gwcore::lease_detail::sqlite_fault_arm(plan) != 0)
				_exit(5);
		}
		tick_fault = "-";
	}
	say("K " + std::to_string(gwcore_lease_last_seq(store) + 1));
	gwcore_lease_flush_info info{};
	int rc = gwcore_lease_tick(store, &info);
	kill_at_reading = 0; // the kill belongs inside the tick or nowhere
	if (rc != 0)
		storage_failed(rc);
	after_call();
	records after = walk(store);
	for (auto &[owner, rec] : before) {
		auto it = after.find(owner);
		if (it == after.end() || it->second != rec)
			say("c " + owner);
	}
	say("k " + std::to_string(gwcore_lease_last_seq(store)));
}

// Commit what group mode holds pending, every flush_every changes.
void settle(gwcore_lease_store *store, bool group, long flush_every, long &since_flush)
{
	if (!group) {
		say("D " + std::to_string(gwcore_lease_durable_seq(store)));
		return;
	}
	if (++since_flush < flush_every)
		return;
	since_flush = 0;
	say("F");
	gwcore_lease_flush_info info{};
	int rc = gwcore_lease_flush(store, &info);
	if (rc != 0)
		storage_failed(rc);
	after_call();
	say("D " + std::to_string(info.durable_seq));
}

// The load with lifetimes: the clock moves on by up to 20 ms a step, and now
// and then by more than a lifetime and a hold-down together, so that most
// leases end at once and the reclaim takes whole slices; owners holding a
// lease renew it, release it or leave it to expire; the store is ticked
// while a reclaim is due and every 16 steps besides.
int serve_with_lifetimes(gwcore_lease_store *store, gwcore_lease_pool *pool, std::mt19937_64 &rng,
                         bool group, long flush_every, long changes)
{
	std::uniform_int_distribution<unsigned> pick_owner(0, crash_owners_lifetimes - 1);
	std::uniform_int_distribution<unsigned> pick_kind(0, 9);
	std::uniform_int_distribution<int64_t> step_us(0, 20000);
	const int64_t jump_us = (crash_lifetime_s + crash_hold_down_s + 1) * 1000000LL;
	long since_flush = 0;
	for (long n = 0; changes < 0 || n < changes; ++n) {
		if (rng() % 150 == 0)
			set_clock(clock_now_us + jump_us);
		else if (int64_t dt = step_us(rng); dt > 0)
			set_clock(clock_now_us + dt);
		for (int ticks = 0;
		     (gwcore_lease_timeout_ms(store) == 0 || n % 16 == 0) && ticks < 4; ++ticks) {
			tick(store, rng);
			settle(store, group, flush_every, since_flush);
			if (gwcore_lease_timeout_ms(store) != 0)
				break;
		}
		std::string owner = owner_name(pick_owner(rng));
		gwcore_lease l;
		std::string seq = std::to_string(gwcore_lease_last_seq(store) + 1);
		int rc = 0;
		if (gwcore_lease_find_owner(pool, owner.data(), owner.size(), &l) == 0) {
			unsigned what = pick_kind(rng);
			if (what >= 7)
				continue; // left to expire
			if (what < 4) {
				say("N " + seq + " " + owner);
				rc = gwcore_lease_renew(pool, owner.data(), owner.size(), &l);
				if (rc != 0)
					storage_failed(rc);
				after_call();
				say("n " + std::to_string(gwcore_lease_last_seq(store)) + " " +
				    owner + " " + in46a_ntoa(&l.addr) + " " +
				    std::to_string(l.expires_us));
			} else {
				say("R " + seq + " " + owner);
				rc = gwcore_lease_release(pool, owner.data(), owner.size(), &l);
				if (rc != 0)
					storage_failed(rc);
				after_call();
				say("r " + seq + " " + owner + " " + in46a_ntoa(&l.addr));
			}
		} else {
			unsigned kind = pick_kind(rng);
			in46_addr req = crash_request(kind, rng());
			say("A " + seq + " " + owner);
			rc = gwcore_lease_alloc(pool, owner.data(), owner.size(), &req,
			                        kind == 0 ? 1 : 0, &l);
			if (rc == GWCORE_LEASE_EIO || rc == GWCORE_LEASE_EFAILED)
				storage_failed(rc);
			after_call();
			if (rc != 0) {
				say("x " + seq + " " + owner + " " + std::to_string(rc));
				continue;
			}
			say("a " + std::to_string(gwcore_lease_last_seq(store)) + " " + owner +
			    " " + in46a_ntoa(&l.addr) + " " + std::to_string(l.expires_us));
		}
		settle(store, group, flush_every, since_flush);
	}
	uint64_t last = gwcore_lease_last_seq(store);
	int rc = gwcore_lease_close(store);
	if (rc != 0)
		storage_failed(rc);
	say("D " + std::to_string(last));
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 7) {
		std::fprintf(stderr, "usage: crash_driver PATH sync|group SEED FLUSH_EVERY "
		                     "SNAPSHOT_AT FAIL_SYNC_AT [CHANGES]\n");
		return 2;
	}
	std::string uri = std::string("sqlite:") + argv[1];
	bool group = std::string(argv[2]) == "group";
	std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
	long flush_every = std::strtol(argv[4], nullptr, 10);
	gwcore::lease_detail::sqlite_fault_plan plan;
	plan.snapshot_at_write = std::strtol(argv[5], nullptr, 10);
	plan.snapshot_path = std::string(argv[1]) + ".snapshot";
	plan.fail_sync_at = std::strtol(argv[6], nullptr, 10);
	long changes = argc > 7 ? std::strtol(argv[7], nullptr, 10) : -1;
	const int64_t clock_start = argc > 8 ? std::strtoll(argv[8], nullptr, 10) : 0;
	const bool lifetimes = clock_start > 0;
	snapshot_path = plan.snapshot_path;
	if (argc > 9) {
		tick_fault = argv[9];
		tick_fault_after = static_cast<long>(rng() % 4);
	}
	// A fault for a tick arms the failing file layer then; it must be under
	// the store's files from their opening.
	const bool fault_layer = plan.snapshot_at_write >= 0 || plan.fail_sync_at >= 0 ||
	                         tick_fault == "copy" || tick_fault == "sync";
	if (fault_layer && gwcore::lease_detail::sqlite_fault_arm(plan) != 0)
		return 5;

	say("S");
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.durability = group ? GWCORE_LEASE_GROUP : GWCORE_LEASE_SYNC;
	o.create = 1; // the first run makes the store the later runs find
	if (lifetimes) {
		set_clock(clock_start);
		o.clock_us = read_clock;
	}
	gwcore_lease_store *store = nullptr;
	int rc = gwcore_lease_open(&store, uri.c_str(), &o);
	if (rc != 0) {
		std::fprintf(stderr, "open: %s: %s\n", gwcore_lease_strerror(rc),
		             gwcore_lease_errmsg(nullptr));
		storage_failed(rc);
	}
	crash_config cfg;
	gwcore_lease_pool_config c =
	        lifetimes ? cfg.c(crash_lifetime_s, crash_hold_down_s) : cfg.c();
	gwcore_lease_pool *pool = nullptr;
	if ((rc = gwcore_lease_attach(store, &c, &pool)) != 0) {
		std::fprintf(stderr, "attach: %s: %s\n", gwcore_lease_strerror(rc),
		             gwcore_lease_errmsg(store));
		storage_failed(rc);
	}
	say("O " + std::to_string(gwcore_lease_last_seq(store)));
	if (lifetimes)
		return serve_with_lifetimes(store, pool, rng, group, flush_every, changes);

	std::uniform_int_distribution<unsigned> pick_owner(0, crash_owners - 1);
	std::uniform_int_distribution<unsigned> pick_kind(0, 9);
	long since_flush = 0;
	for (long n = 0; changes < 0 || n < changes; ++n) {
		std::string owner = owner_name(pick_owner(rng));
		gwcore_lease l;
		std::string seq = std::to_string(gwcore_lease_last_seq(store) + 1);
		if (gwcore_lease_find_owner(pool, owner.data(), owner.size(), &l) == 0) {
			say("R " + seq + " " + owner);
			rc = gwcore_lease_release(pool, owner.data(), owner.size(), &l);
			if (rc != 0)
				storage_failed(rc);
			after_call();
			say("r " + seq + " " + owner + " " + in46a_ntoa(&l.addr));
		} else {
			// Mostly any address; some named dynamic, some static requests.
			unsigned kind = pick_kind(rng);
			in46_addr req = crash_request(kind, rng());
			int wantstatic = kind == 0 ? 1 : 0;
			say("A " + seq + " " + owner);
			rc = gwcore_lease_alloc(pool, owner.data(), owner.size(), &req, wantstatic,
			                        &l);
			if (rc == GWCORE_LEASE_EIO || rc == GWCORE_LEASE_EFAILED)
				storage_failed(rc);
			after_call();
			if (rc != 0) {
				say("x " + seq + " " + owner + " " + std::to_string(rc));
				continue;
			}
			say("a " + seq + " " + owner + " " + in46a_ntoa(&l.addr));
		}
		if (!group) {
			say("D " + std::to_string(gwcore_lease_durable_seq(store)));
			continue;
		}
		if (++since_flush < flush_every)
			continue;
		since_flush = 0;
		say("F");
		gwcore_lease_flush_info info{};
		if ((rc = gwcore_lease_flush(store, &info)) != 0)
			storage_failed(rc);
		after_call();
		say("D " + std::to_string(info.durable_seq));
	}
	uint64_t last = gwcore_lease_last_seq(store);
	rc = gwcore_lease_close(store);
	if (rc != 0)
		storage_failed(rc);
	say("D " + std::to_string(last));
	return 0;
}
