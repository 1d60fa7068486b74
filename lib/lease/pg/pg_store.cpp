// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The postgresql:// store behind the one lease-store interface: opening
// (the options, a probe of the database), attaching a pool (an engine node
// opened by the store's thread) and closing.
#include "pg_store.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <arpa/inet.h>

#include <gwcore/in46_addr.h>
#include <gwcore/lease.h>
#include "lease_pg.h"

#include "pg_jobs.h"

namespace gwcore::lease_detail
{

namespace
{

constexpr uint32_t default_ttl_ms = 10000;
constexpr uint32_t default_request_ms = 1500;
constexpr uint32_t default_connect_s = 5;

// The options a postgresql:// store takes, checked, with their defaults.
int check_options(gwcore_lease_options &o, std::string &err)
{
	if (o.node && !valid_name(o.node, GWCORE_LEASE_NODE_MAX)) {
		err = "node must be 1 to " + std::to_string(GWCORE_LEASE_NODE_MAX) +
		      " bytes 0x21..0x7e";
		return GWCORE_LEASE_EINVAL;
	}
	if (!o.ttl_ms)
		o.ttl_ms = default_ttl_ms;
	else if (o.ttl_ms < 300 || o.ttl_ms > 86400000) {
		err = "ttl_ms of " + std::to_string(o.ttl_ms) + " outside 300..86400000";
		return GWCORE_LEASE_EINVAL;
	}
	if (!o.request_timeout_ms)
		o.request_timeout_ms = default_request_ms;
	else if (o.request_timeout_ms < 100 || o.request_timeout_ms > 600000) {
		err = "request_timeout_ms of " + std::to_string(o.request_timeout_ms) +
		      " outside 100..600000";
		return GWCORE_LEASE_EINVAL;
	}
	if (!o.connect_timeout_s)
		o.connect_timeout_s = default_connect_s;
	return 0;
}

// The result of a failed probe: no schema is a store that is not there
// (EOPEN, as a missing file), another program's or a newer schema is not
// a lease store (EFORMAT). The engine's distinct results first, its text
// for a result that does not say.
int probe_result(int rc, const std::string &why)
{
	if (rc == -3)
		return GWCORE_LEASE_EFORMAT;
	if (rc == -2)
		return GWCORE_LEASE_EOPEN;
	for (const char *t :
	     {"schema of another program", "newer than this program", "without a schema version"})
		if (why.find(t) != std::string::npos)
			return GWCORE_LEASE_EFORMAT;
	return GWCORE_LEASE_EOPEN;
}

// Why attach refuses a configuration this backend cannot serve; "" when it
// can. The options of the other backend are named.
std::string refuse_config(const gwcore_lease_pool_config &cfg, const gwcore_lease_options &o)
{
	if (o.read_only)
		return "the store is open for reading only";
	if (!o.node)
		return "attaching a pool of a postgresql:// store needs a node (options.node)";
	if (!valid_name(cfg.name, GWCORE_LEASE_POOL_NAME_MAX))
		return "pool name must be 1 to " + std::to_string(GWCORE_LEASE_POOL_NAME_MAX) +
		       " bytes 0x21..0x7e";
	if (cfg.flags)
		return "flags is an option of sqlite: stores";
	if (cfg.blacklist_size || cfg.blacklist)
		return "blacklist is an option of sqlite: stores";
	if (cfg.keep_unrestorable)
		return "keep_unrestorable is an option of sqlite: stores";
	if (!cfg.dyn)
		return "a pool of a postgresql:// store needs a dynamic prefix (cut into blocks)";
	if (!cfg.block_len)
		return "block_len must be set for a postgresql:// store";
	if (cfg.dyn->addr.len != 4 && cfg.dyn->addr.len != 16)
		return "the dynamic prefix must be IPv4 or IPv6";
	if (cfg.stat && cfg.stat->addr.len != cfg.dyn->addr.len)
		return "the dynamic prefix and the static range are of two families";
	return "";
}

// The result of a node the engine would not open, by its reason.
int open_refusal(const std::string &why, int family)
{
	if (why.find("is running elsewhere") != std::string::npos)
		return GWCORE_LEASE_EBUSY;
	size_t at = why.find(" is stored as ");
	if (at != std::string::npos) {
		std::string stored = why.substr(at + 14, why.find(' ', at + 14) - at - 14);
		int fam = stored.find(':') != std::string::npos ? 6 : 4;
		return fam != family ? GWCORE_LEASE_EFAMILY : GWCORE_LEASE_EPOOL;
	}
	// The engine's own checks of the configuration, made before it
	// connects: a block length or prefix it cannot cut into blocks.
	for (const char *t : {"block length", "IPv6 block", "IPv4 block", "bad prefix",
	                      "bad static range", "longer than /64"})
		if (why.find(t) != std::string::npos)
			return GWCORE_LEASE_EPOOL;
	// A name the engine holds shorter than this interface: bad input, not
	// a server gone.
	if (why.find("printable characters") != std::string::npos)
		return GWCORE_LEASE_EINVAL;
	return GWCORE_LEASE_EUNAVAIL;
}

// "ADDRESS/LEN", as the engine's configuration takes it; made with
// inet_ntop, as in46p_ntoa's buffer is shared with the store's thread.
std::string prefix_text(const in46_prefix &p)
{
	char buf[INET6_ADDRSTRLEN];
	bool v4 = p.addr.len == 4;
	const void *a = v4 ? static_cast<const void *>(&p.addr.v4) : &p.addr.v6;
	if (!inet_ntop(v4 ? AF_INET : AF_INET6, a, buf, sizeof(buf)))
		return "";
	return std::string(buf) + "/" + std::to_string(p.prefixlen);
}

} // namespace

int open_pg_store(const std::string &uri, const gwcore_lease_options &opts,
                  gwcore_lease_store **out, std::string &err)
{
	gwcore_lease_options o = opts;
	int rc = check_options(o, err);
	if (rc != 0)
		return rc;
	// The probe reads only: the schema is created (or brought to this
	// version) by the first node's open at attach, after the engine checked
	// the pool's configuration, so that a refused one leaves the database
	// as it was.
	char why[512] = "";
	rc = gwcore_pgstore_probe(uri.c_str(), o.connect_timeout_s, o.request_timeout_ms, o.create,
	                          1, why, sizeof(why));
	if (rc != 0) {
		err = why;
		return probe_result(rc, why);
	}
	auto s = std::unique_ptr<pg_store>(new (std::nothrow) pg_store);
	if (!s)
		return GWCORE_LEASE_ENOMEM;
	s->opts = o;
	s->uri = uri;
	if (o.node) {
		s->node = o.node;
		s->opts.node = s->node.c_str();
	}
	if ((rc = s->worker.start(err)) != 0)
		return rc;
	*out = s.release();
	return 0;
}

pg_store::~pg_store()
{
	// A store closed by close() has no node left; one deleted without it
	// (a failed open) gives its nodes back here.
	close_nodes();
}

// Give every pool's node back (its blocks stay for the next owner), each
// close within the request's bound, then end the thread.
void pg_store::close_nodes()
{
	for (auto &[name, p] : pools) {
		if (!p->eng)
			continue;
		auto job = std::make_shared<pg_close_job>();
		job->eng = p->eng;
		p->eng = nullptr;
		worker.post(job);
	}
	worker.stop();
	close_orphans();
}

// The nodes of opens that finished after their attach gave up, once the
// thread has ended: nobody else will give their blocks back.
void pg_store::close_orphans()
{
	for (auto &j : worker.take_finished()) {
		auto *open = dynamic_cast<pg_open_job *>(j.get());
		if (open && orphans.count(open) && open->rc == 0)
			gwcore_pgstore_close(open->eng);
	}
	orphans.clear();
}

// The engine's configuration of pool p's node, its texts owned by the job.
std::shared_ptr<pg_open_job> pg_store::open_job(const gwcore_lease_pool_config &cfg, pg_pool &p)
{
	auto job = std::make_shared<pg_open_job>();
	job->uri = uri;
	job->node = node;
	job->pool_name = p.name;
	job->prefix = prefix_text(*cfg.dyn);
	job->stat = cfg.stat ? prefix_text(*cfg.stat) : "";
	job->cfg.size = sizeof(job->cfg);
	job->cfg.block_len = cfg.block_len;
	job->cfg.ttl_ms = opts.ttl_ms;
	job->cfg.low_water = opts.low_water;
	job->cfg.connect_timeout_s = opts.connect_timeout_s;
	job->cfg.request_timeout_ms = opts.request_timeout_ms;
	job->cfg.lifetime_s = cfg.lifetime_s;
	job->cfg.hold_down_s = cfg.hold_down_s;
	job->pool = &p;
	return job;
}

int pg_store::attach(const gwcore_lease_pool_config &cfg, gwcore_lease_pool **pool)
{
	std::string why = refuse_config(cfg, opts);
	if (!why.empty()) {
		err = why;
		return GWCORE_LEASE_EINVAL;
	}
	if (pools.count(cfg.name)) {
		err = std::string("pool ") + cfg.name + " is attached already";
		return GWCORE_LEASE_EBUSY;
	}
	auto p = std::unique_ptr<pg_pool>(new (std::nothrow) pg_pool);
	if (!p)
		return GWCORE_LEASE_ENOMEM;
	p->store = this;
	p->pg = this;
	p->name = cfg.name;
	p->family = cfg.dyn->addr.len == 4 ? 4 : 6;
	p->has_stat = cfg.stat != nullptr;
	if (cfg.stat)
		p->stat = *cfg.stat;
	p->lifetime_s = cfg.lifetime_s;
	p->hold_down_s = cfg.hold_down_s;
	std::shared_ptr<pg_open_job> job = open_job(cfg, *p);
	worker.post(job);
	// The engine's open keeps its bound (the connection wait, then the
	// request's); this wait is only its safety net.
	int64_t bound = int64_t(opts.connect_timeout_s) * 1000 + call_bound_ms();
	if (!wait_until(bound, [&] { return job->taken; })) {
		orphans.insert(job.get());
		err = "the server did not answer the attach of pool " + p->name + " within " +
		      std::to_string(bound) + " ms";
		return GWCORE_LEASE_EUNAVAIL;
	}
	if (job->rc != 0) {
		err = job->err;
		return open_refusal(err, p->family);
	}
	p->eng = job->eng;
	p->st = job->st;
	p->tick_at_ms = job->tick_at_ms;
	*pool = p.get();
	pools.emplace(p->name, std::move(p));
	return 0;
}

int pg_store::close()
{
	int rc = 0;
	// What was submitted is carried out (or answered unavailable) first.
	if (!wait_until(2 * call_bound_ms(), [&] {
		    for (auto &[name, p] : pools)
			    if (!p->waiting.empty() || p->batch_in_flight || p->tick_in_flight)
				    return false;
		    return true;
	    })) {
		err = "requests still in flight at close";
		rc = GWCORE_LEASE_EUNAVAIL;
	}
	close_nodes();
	closed = true;
	return rc;
}

} // namespace gwcore::lease_detail
