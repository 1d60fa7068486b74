// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The load the crash test kills: random allocations and releases on one
// store file, every step announced on standard output before and after it
// happens, so that the test knows which changes can be on disk and which
// were reported durable.
//
//   crash_driver PATH sync|group SEED FLUSH_EVERY SNAPSHOT_AT FAIL_SYNC_AT [CHANGES]
//
// Lines, each written with one write() so that a kill never cuts one:
//   S                  about to open the store and restore the pool
//   O SEQ              restore done; SEQ the store's last sequence number
//   A SEQ OWNER        about to allocate (SEQ: the number the change gets)
//   a SEQ OWNER ADDR   allocated
//   x SEQ OWNER RC     refused (no change)
//   R SEQ OWNER        about to release
//   r SEQ OWNER ADDR   released
//   F                  about to flush (group commit)
//   D SEQ              every change up to SEQ is durable
//   P                  the power-cut copy was taken during the last call
//   E RC               a storage failure was reported (then exit 3)
// SNAPSHOT_AT and FAIL_SYNC_AT are write and sync counts of the fault VFS
// (-1: never). Without CHANGES it runs until killed.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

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
	if ((plan.snapshot_at_write >= 0 || plan.fail_sync_at >= 0) &&
	    gwcore::lease_detail::sqlite_fault_arm(plan) != 0)
		return 5;

	say("S");
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.durability = group ? GWCORE_LEASE_GROUP : GWCORE_LEASE_SYNC;
	o.create = 1; // the first run makes the store the later runs find
	gwcore_lease_store *store = nullptr;
	int rc = gwcore_lease_open(&store, uri.c_str(), &o);
	if (rc != 0) {
		std::fprintf(stderr, "open: %s: %s\n", gwcore_lease_strerror(rc),
		             gwcore_lease_errmsg(nullptr));
		storage_failed(rc);
	}
	crash_config cfg;
	gwcore_lease_pool_config c = cfg.c();
	gwcore_lease_pool *pool = nullptr;
	if ((rc = gwcore_lease_attach(store, &c, &pool)) != 0) {
		std::fprintf(stderr, "attach: %s: %s\n", gwcore_lease_strerror(rc),
		             gwcore_lease_errmsg(store));
		storage_failed(rc);
	}
	say("O " + std::to_string(gwcore_lease_last_seq(store)));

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
