// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include "store_backend.h"

#include <cstring>

#include "log_sink.h"
#include "pool_config.h"

namespace gwpool
{
namespace
{

/* A result as the shell's cause: the GTP cause of a pool refusal, else -1. */
int cause_of(int rc)
{
	// Pool causes arrive negated, so -211 is answered as 211; any other code, -1 included, becomes
	// the plain -1.
	return rc == -200 || rc == -204 || rc == -211 || rc == -220 ? -rc : -1;
}

/* The reason of a refusal: the pool's logged line, or the store's own. */
std::string reason_of(const struct gwcore_lease_store *store, int rc)
{
	// From -220 upwards the reason is what the pool logged since the caller's log_sink_clear(), so
	// callers clear the sink before their store call. Lower codes are explained by the store, with
	// its detail after a colon when there is one.
	if (rc >= -220)
		return log_sink_reason();
	std::string t = gwcore_lease_strerror(rc);
	const char *detail = gwcore_lease_errmsg(store);
	if (*detail)
		t += std::string(": ") + detail;
	return t;
}

bool is_v6(const struct in46_addr &a)
{
	return a.len == 8 || a.len == 16;
}

} // namespace

std::string lease_text(const struct in46_addr &addr)
{
	struct ippool_member m = {};
	m.addr = addr;
	return member_text(&m);
}

std::string ends_figures(struct gwcore_lease_store *store)
{
	struct gwcore_lease_store_stats st = {};
	st.size = sizeof(st);
	(void)gwcore_lease_get_stats(store, &st);
	return " held=" + std::to_string(st.held) + " expired=" + std::to_string(st.expired) +
	       " renewed=" + std::to_string(st.renewed) +
	       " reclaimed=" + std::to_string(st.reclaimed);
}

store_backend::store_backend(struct gwcore_lease_store *store, struct gwcore_lease_pool *pool,
                             bool ends)
    : store_(store), pool_(pool), ends_(ends)
{
	const struct ippool *p = gwcore_lease_ippool(pool);
	unnamed_len_ = p->dynsize > 0 && is_v6(p->members[0].addr) ? 16 : 4;
}

outcome store_backend::alloc(std::string_view owner, const struct in46_addr *want)
{
	struct in46_addr req = {};
	struct gwcore_lease l;

	if (want)
		req = *want;
	else
		req.len = unnamed_len_;
	if (owner.size() > GWCORE_LEASE_OWNER_MAX)
		return {-1, "Owner longer than " + std::to_string(GWCORE_LEASE_OWNER_MAX) +
		                    " bytes for the store"};
	log_sink_clear();
	/* A named address is a static request where the pool has a static range, as without a
	 * store. */
	int wantstatic = want && gwcore_lease_ippool(pool_)->statallowed ? 1 : 0;
	int rc = gwcore_lease_alloc(pool_, owner.data(), owner.size(), &req, wantstatic, &l);
	if (rc != 0)
		return {cause_of(rc), reason_of(store_, rc)};
	return {0, lease_text(l.addr)};
}

outcome store_backend::release(std::string_view owner, const struct in46_addr *which)
{
	struct gwcore_lease held;

	/* Refused as alloc refuses it, so that the two answers tell the same. */
	if (owner.size() > GWCORE_LEASE_OWNER_MAX)
		return {-1, "Owner longer than " + std::to_string(GWCORE_LEASE_OWNER_MAX) +
		                    " bytes for the store"};
	if (gwcore_lease_find_owner(pool_, owner.data(), owner.size(), &held) != 0)
		return {-1, "Owner holds no address"};
	if (which) {
		struct gwcore_lease named;
		if (gwcore_lease_find_addr(pool_, which, &named) != 0 ||
		    named.owner_len != held.owner_len ||
		    memcmp(named.owner, held.owner, held.owner_len) != 0)
			return {-1, "Owner does not hold that address"};
	}
	log_sink_clear();
	int rc = gwcore_lease_release(pool_, owner.data(), owner.size(), &held);
	if (rc != 0)
		return {cause_of(rc), reason_of(store_, rc)};
	return {0, lease_text(held.addr)};
}

std::optional<holding> store_backend::find(const struct in46_addr &addr)
{
	struct gwcore_lease l;

	if (gwcore_lease_find_addr(pool_, &addr, &l) != 0)
		return std::nullopt;
	// Built with its length, so a NUL byte inside the key does not cut it short.
	return holding{lease_text(l.addr), std::string((const char *)l.owner, l.owner_len)};
}

int store_backend::stats(struct ippool_stats *out)
{
	return ippool_stats(gwcore_lease_ippool(pool_), out);
}

std::string store_backend::lease_figures()
{
	return ends_ ? ends_figures(store_) : "";
}

std::optional<outcome> store_backend::flush()
{
	struct gwcore_lease_flush_info info = {};

	log_sink_clear();
	int rc = gwcore_lease_flush(store_, &info);
	// The cause is -1 whatever rc is, so a failed flush never shows a GTP cause; on success
	// info.count becomes the N of "ok N".
	if (rc != 0)
		return outcome{-1, reason_of(store_, rc)};
	return outcome{0, std::to_string(info.count)};
}

outcome store_backend::renew(std::string_view owner)
{
	struct gwcore_lease l;

	if (owner.size() > GWCORE_LEASE_OWNER_MAX)
		return {-1, "Owner longer than " + std::to_string(GWCORE_LEASE_OWNER_MAX) +
		                    " bytes for the store"};
	log_sink_clear();
	int rc = gwcore_lease_renew(pool_, owner.data(), owner.size(), &l);
	/* As release tells it: an expired lease or a held address is no lease to renew. */
	if (rc == GWCORE_LEASE_ENOENT)
		return {-1, "Owner holds no address"};
	if (rc != 0)
		return {cause_of(rc), reason_of(store_, rc)};
	return {0, lease_text(l.addr)};
}

outcome store_backend::reclaim()
{
	uint64_t n = 0;

	log_sink_clear();
	int rc = gwcore_lease_reclaim(pool_, &n);
	if (rc != 0)
		return {-1, reason_of(store_, rc)};
	return {0, std::to_string(n)};
}

int store_backend::wait_fd() const
{
	return gwcore_lease_fd(store_);
}

int store_backend::timeout_ms() const
{
	return gwcore_lease_timeout_ms(store_);
}

void store_backend::tick()
{
	/* A tick that fails leaves the store failed: the next change says so, and the session
	 * ends with the store's status (store_shell()). */
	(void)gwcore_lease_tick(store_, nullptr);
}

} // namespace gwpool
