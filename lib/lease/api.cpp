// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The public calls of <gwcore/lease.h>: the checks every backend shares (the
// handles, the options, the owner keys), the choice of backend by the URI's
// scheme, then the backend's operation (lease_ops.h).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <time.h>

#include <gwcore/lease.h>

#include "gw_guard.h"
#include "lease_ops.h"

using gwcore::lease_detail::open_pg_store;
using gwcore::lease_detail::open_sqlite_store;

namespace
{

// How long a SQLite call waits for another client's lock by default: an
// answer within 2 s comes before a peer sends its request again (after 3 s).
// The longest wait the options take.
constexpr uint32_t default_busy_timeout_ms = 2000;
// The bound is inclusive: complete_options() takes 60000 and refuses 60001. Its error text spells
// the number out, so a change here needs a change there.
constexpr uint32_t max_busy_timeout_ms = 60000;

// The text of a failed open, when there is no store whose err could hold it. Being per thread, it
// is read back only on the thread that called gwcore_lease_open(), through gwcore_lease_errmsg()
// with a null store.
thread_local std::string open_error;

// Whether a field of the caller's record of size bytes reaches past off + n.
bool has_field(size_t size, size_t off, size_t n)
{
	// Callers pass offsetof and sizeof constants, so off + n stays small and cannot wrap; only
	// size comes from outside.
	return size >= off + n;
}

// The options with the caller's fields over the defaults: fields beyond the
// caller's record keep their defaults.
int complete_options(const gwcore_lease_options *in, gwcore_lease_options &out)
{
	// Defaults go in first, so a null record is already complete at the next return.
	gwcore_lease_options_init(&out);
	if (!in)
		return 0;
	// The shortest record taken ends with interval_ms. This also refuses a size left at 0, which
	// would otherwise count as a record with nothing set.
	if (!has_field(in->size, offsetof(gwcore_lease_options, interval_ms), sizeof(uint32_t))) {
		open_error = "options record too small";
		return GWCORE_LEASE_EINVAL;
	}
	gwcore_lease_options given;
	gwcore_lease_options_init(&given);
	// Copies only the bytes both sides know. A shorter record leaves the tail of given at its
	// defaults; a longer one is cut to this library's layout, and its extra fields go unread.
	std::memcpy(&given, in, std::min(in->size, sizeof(given)));
	out = given;
	// The copy brought the caller's size along; the backends get a full record and must see the
	// full size.
	out.size = sizeof(out);
	if (out.durability != GWCORE_LEASE_SYNC && out.durability != GWCORE_LEASE_GROUP) {
		open_error = "durability must be GWCORE_LEASE_SYNC or GWCORE_LEASE_GROUP";
		return GWCORE_LEASE_EINVAL;
	}
	if (out.busy_timeout_ms > max_busy_timeout_ms) {
		open_error = "busy_timeout_ms above 60000";
		return GWCORE_LEASE_EINVAL;
	}
	return 0;
}

// A sqlite: store has no use for a node's options: set, they are refused
// rather than silently ignored.
int refuse_pg_options(const gwcore_lease_options &o)
{
	// Yields the first option that is set, in this order, so a caller who set two learns of the
	// second only on the next try. Unset means zero or null, as gwcore_lease_options_init() leaves
	// these fields.
	const char *name = o.node                 ? "node"
	                   : o.ttl_ms             ? "ttl_ms"
	                   : o.low_water          ? "low_water"
	                   : o.connect_timeout_s  ? "connect_timeout_s"
	                   : o.request_timeout_ms ? "request_timeout_ms"
	                                          : nullptr;
	if (!name)
		return 0;
	open_error = std::string(name) + " is an option of postgresql:// stores; a sqlite: store "
	                                 "takes none of them";
	return GWCORE_LEASE_EINVAL;
}

int refuse_sqlite_options(const gwcore_lease_options &o)
{
	// Compared with the default and not with 0, because gwcore_lease_options_init() fills in 2000.
	// An explicit 2000 therefore passes as untouched, while a 0 is refused as a set value.
	if (o.busy_timeout_ms != default_busy_timeout_ms) {
		open_error = "busy_timeout_ms is an option of sqlite: stores; a postgresql:// "
		             "store waits for a lock within request_timeout_ms";
		return GWCORE_LEASE_EINVAL;
	}
	if (o.interval_ms) {
		open_error = "interval_ms is an option of sqlite: stores; a postgresql:// store "
		             "sends the changes submitted meanwhile with the next batch";
		return GWCORE_LEASE_EINVAL;
	}
	if (o.clock_us) {
		open_error = "clock_us is an option of sqlite: stores; a postgresql:// store "
		             "decides lifetimes by the database server's clock";
		return GWCORE_LEASE_EINVAL;
	}
	return 0;
}

// A lifetime and a hold-down within their ranges; err says which is not.
int check_lifetimes(const gwcore_lease_pool_config &c, std::string &err)
{
	// Both limits are inclusive and 0 passes. The texts give the limits in digits, so they have to
	// follow any change of the constants.
	if (c.lifetime_s > GWCORE_LEASE_LIFETIME_MAX) {
		err = "lifetime_s " + std::to_string(c.lifetime_s) +
		      " out of range (0 for none, or 1..31536000 seconds)";
		return GWCORE_LEASE_EINVAL;
	}
	if (c.hold_down_s > GWCORE_LEASE_HOLD_DOWN_MAX) {
		err = "hold_down_s " + std::to_string(c.hold_down_s) +
		      " out of range (0 for none, or 1..86400 seconds)";
		return GWCORE_LEASE_EINVAL;
	}
	return 0;
}

// Pick the backend by the URI's scheme.
int open_backend(const char *uri, const gwcore_lease_options &opts, gwcore_lease_store **out)
{
	std::string_view u(uri);
	int rc;
	// rfind() with position 0 tries a match at the start only, which makes it a prefix test. It is
	// case-sensitive: "SQLITE:x" falls through to the unknown-scheme error.
	if (u.rfind("sqlite:", 0) == 0) {
		std::string path(u.substr(7));
		// Tested before the options, so an empty path gives GWCORE_LEASE_EURI even when an option
		// is wrong too.
		if (path.empty()) {
			open_error = "sqlite: URI without a path";
			return GWCORE_LEASE_EURI;
		}
		if ((rc = refuse_pg_options(opts)) != 0)
			return rc;
		return open_sqlite_store(path, opts, out, open_error);
	}
	if (u.rfind("postgresql://", 0) == 0 || u.rfind("postgres://", 0) == 0) {
		if ((rc = refuse_sqlite_options(opts)) != 0)
			return rc;
		// The whole URI goes on, scheme included, unlike the bare path of the SQLite branch.
		return open_pg_store(std::string(u), opts, out, open_error);
	}
	open_error =
	        "unknown store URI scheme (sqlite:PATH or postgresql://...): " + std::string(u);
	return GWCORE_LEASE_EURI;
}

bool valid_owner(const void *owner, size_t len)
{
	// Only the pointer and the length count. The key is a run of bytes, not a C string, so it may
	// hold zero bytes.
	return owner && len >= 1 && len <= GWCORE_LEASE_OWNER_MAX;
}

// A request gwcore_lease_submit() can hand to the backend.
bool valid_request(const gwcore_lease_store *s, const gwcore_lease_request *req)
{
	// The order matters: size is tested before the later fields are read, and pool before its
	// store. Comparing the pool's store with s keeps a request for one store's pool out of another
	// store's queue.
	if (!req || !has_field(req->size, offsetof(gwcore_lease_request, user), sizeof(void *)) ||
	    !req->pool || req->pool->store != s || !valid_owner(req->owner, req->owner_len))
		return false;
	// These two find their lease by the owner key, so addr is not looked at and may hold anything.
	if (req->kind == GWCORE_LEASE_REQ_RELEASE || req->kind == GWCORE_LEASE_REQ_RENEW)
		return true;
	// The same two lengths that gwcore_lease_alloc() takes; a /64 (length 8) is refused, and so is
	// an unknown kind.
	return req->kind == GWCORE_LEASE_REQ_ALLOC && (req->addr.len == 4 || req->addr.len == 16);
}

} // namespace

// Wall-clock time in microseconds since the epoch: 2 s and 3999 ns give 2000003, the remainder
// being dropped. The clock can be set back, so two calls may return falling values. The cast comes
// before the multiplication, so that the product is formed in 64 bits whatever the width of
// time_t.
int64_t gwcore::lease_detail::now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Takes 1 to max bytes, the terminator not counted, each a visible ASCII character: a space
// (0x20), control characters and UTF-8 bytes above 0x7e are refused. The casts make the comparison
// the same whether char is signed or not.
bool gwcore::lease_detail::valid_name(const char *name, size_t max)
{
	if (!name)
		return false;
	size_t n = std::strlen(name);
	if (n == 0 || n > max)
		return false;
	return std::all_of(name, name + n, [](char c) {
		return static_cast<unsigned char>(c) >= 0x21 &&
		       static_cast<unsigned char>(c) <= 0x7e;
	});
}

extern "C" {

void gwcore_lease_options_init(struct gwcore_lease_options *opts)
{
	if (!opts)
		return;
	// Zero is what refuse_pg_options() and refuse_sqlite_options() read as "not set", so a new
	// option needs a line below only if its default is something else.
	std::memset(opts, 0, sizeof(*opts));
	opts->size = sizeof(*opts);
	opts->durability = GWCORE_LEASE_SYNC;
	opts->busy_timeout_ms = default_busy_timeout_ms;
}

int gwcore_lease_open(struct gwcore_lease_store **store, const char *uri,
                      const struct gwcore_lease_options *opts)
{
	if (store)
		*store = nullptr;
	// Without this, a later gwcore_lease_errmsg() with a null store could return the text of an
	// earlier open.
	open_error.clear();
	gwcore_lease_options o;
	if (!store || !uri) {
		open_error = "bad argument";
		return GWCORE_LEASE_EINVAL;
	}
	int rc = complete_options(opts, o);
	if (rc == 0)
		rc = open_backend(uri, o, store);
	if (rc != 0)
		return rc;
	// Entered only after success, and before the caller has the handle, so a failed open leaves
	// nothing in the registry.
	GWCORE_GUARD_MADE(*store, "lease store");
	return 0;
}

int gwcore_lease_close(struct gwcore_lease_store *store)
{
	// Comes before the null test because the guard ignores a null handle. In a checked build it
	// drops the entries of the store and its pools while the memory is still allocated; a new
	// store built later at the same address then starts with a clean entry.
	GWCORE_GUARD_CLOSE(store, "lease store");
	if (!store)
		return 0;
	// The store is freed whatever close() returns: a nonzero result reports a failure, but the
	// handle is gone and must not be closed again.
	int rc = store->close();
	delete store;
	return rc;
}

int gwcore_lease_attach(struct gwcore_lease_store *store,
                        const struct gwcore_lease_pool_config *cfg, struct gwcore_lease_pool **pool)
{
	GWCORE_GUARD(store, "lease store");
	if (pool)
		*pool = nullptr;
	if (!store || !pool)
		return GWCORE_LEASE_EINVAL;
	// keep_unrestorable is the last field a record must reach; the ones after it are optional.
	if (!cfg || !has_field(cfg->size, offsetof(gwcore_lease_pool_config, keep_unrestorable),
	                       sizeof(int))) {
		store->err = "bad pool configuration";
		return GWCORE_LEASE_EINVAL;
	}
	// A record of an older layout, without block_len or the lifetimes,
	// gets 0 for them (SQLite's; no lifetime, no hold-down).
	gwcore_lease_pool_config c{};
	std::memcpy(&c, cfg, std::min(cfg->size, sizeof(c)));
	c.size = sizeof(c);
	int rc = check_lifetimes(c, store->err);
	if (rc == 0)
		rc = store->attach(c, pool);
	if (rc == 0) {
		(*pool)->name = c.name;
		// As a child, the pool shares the store's thread marker: in a checked build, one thread
		// calling on the pool while another is inside a call on the store aborts, just as two
		// calls on the store would.
		GWCORE_GUARD_MADE_CHILD(*pool, "lease pool", store);
	}
	return rc;
}

int gwcore_lease_attach_recorded(struct gwcore_lease_store *store, const char *name,
                                 struct gwcore_lease_pool **pool)
{
	GWCORE_GUARD(store, "lease store");
	if (pool)
		*pool = nullptr;
	if (!store || !pool)
		return GWCORE_LEASE_EINVAL;
	if (!gwcore::lease_detail::valid_name(name, GWCORE_LEASE_POOL_NAME_MAX)) {
		store->err = "bad pool name";
		return GWCORE_LEASE_EINVAL;
	}
	// Owns the name, prefixes and blacklist that c points to below, so it has to live until the
	// attach has returned.
	gwcore::lease_detail::pool_definition d;
	int rc = store->definition(name, d);
	if (rc != 0)
		return rc;
	gwcore_lease_pool_config c{};
	c.size = sizeof(c);
	c.name = d.name.c_str();
	c.dyn = d.has_dyn ? &d.dyn : nullptr;
	c.stat = d.has_stat ? &d.stat : nullptr;
	c.flags = d.flags;
	c.blacklist = d.blacklist.empty() ? nullptr : d.blacklist.data();
	c.blacklist_size = d.blacklist.size();
	c.keep_unrestorable = d.keep_unrestorable;
	c.block_len = d.block_len;
	c.lifetime_s = d.lifetime_s;
	c.hold_down_s = d.hold_down_s;
	// Goes through the public call, so a recorded definition passes the same checks as a caller's.
	// The inner guard finds the marker already held by this thread and leaves it for the outer one
	// to clear.
	return gwcore_lease_attach(store, &c, pool);
}

int gwcore_lease_alloc(struct gwcore_lease_pool *pool, const void *owner, size_t owner_len,
                       const struct in46_addr *request, int wantstatic, struct gwcore_lease *out)
{
	GWCORE_GUARD(pool, "lease pool");
	// This refusal leaves the store's error text as it was; only the length test below sets one.
	// out is not tested and reaches the backend as given.
	if (!pool || !request || !valid_owner(owner, owner_len))
		return GWCORE_LEASE_EINVAL;
	// A request of the other family goes to the pool, which refuses it as
	// it refuses it without a store (its members are all of one family).
	if (request->len != 4 && request->len != 16) {
		pool->store->err = "a request must be an IPv4 or IPv6 address";
		return GWCORE_LEASE_EINVAL;
	}
	return pool->alloc(owner, owner_len, *request, wantstatic, out);
}

int gwcore_lease_release(struct gwcore_lease_pool *pool, const void *owner, size_t owner_len,
                         struct gwcore_lease *out)
{
	GWCORE_GUARD(pool, "lease pool");
	if (!pool || !valid_owner(owner, owner_len))
		return GWCORE_LEASE_EINVAL;
	return pool->release(owner, owner_len, out);
}

int gwcore_lease_renew(struct gwcore_lease_pool *pool, const void *owner, size_t owner_len,
                       struct gwcore_lease *out)
{
	GWCORE_GUARD(pool, "lease pool");
	if (!pool || !valid_owner(owner, owner_len))
		return GWCORE_LEASE_EINVAL;
	return pool->renew(owner, owner_len, out);
}

int gwcore_lease_reclaim(struct gwcore_lease_pool *pool, uint64_t *count)
{
	GWCORE_GUARD(pool, "lease pool");
	// Counting into a local lets count be null, and gives the caller 0 when the pool is null.
	uint64_t n = 0;
	int rc = pool ? pool->reclaim(&n) : GWCORE_LEASE_EINVAL;
	if (count)
		*count = n;
	return rc;
}

int gwcore_lease_find_owner(const struct gwcore_lease_pool *pool, const void *owner,
                            size_t owner_len, struct gwcore_lease *out)
{
	GWCORE_GUARD(pool, "lease pool");
	if (!pool || !out || !valid_owner(owner, owner_len))
		return GWCORE_LEASE_EINVAL;
	return pool->find_owner(owner, owner_len, *out);
}

int gwcore_lease_find_addr(const struct gwcore_lease_pool *pool, const struct in46_addr *addr,
                           struct gwcore_lease *out)
{
	GWCORE_GUARD(pool, "lease pool");
	// Only lengths above 16 are stopped here; others, such as 0 or 8, go on to the backend's
	// lookup.
	if (!pool || !addr || !out || addr->len > 16)
		return GWCORE_LEASE_EINVAL;
	return pool->find_addr(*addr, *out);
}

int gwcore_lease_flush(struct gwcore_lease_store *store, struct gwcore_lease_flush_info *info)
{
	GWCORE_GUARD(store, "lease store");
	if (!store)
		return GWCORE_LEASE_EINVAL;
	return store->flush(info);
}

int gwcore_lease_tick(struct gwcore_lease_store *store, struct gwcore_lease_flush_info *info)
{
	GWCORE_GUARD(store, "lease store");
	if (!store)
		return GWCORE_LEASE_EINVAL;
	return store->tick(info);
}

int gwcore_lease_compact(struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	if (!store)
		return GWCORE_LEASE_EINVAL;
	return store->compact();
}

uint64_t gwcore_lease_durable_seq(const struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	return store ? store->durable_seq() : 0;
}

uint64_t gwcore_lease_last_seq(const struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	return store ? store->last_seq() : 0;
}

const struct ippool *gwcore_lease_ippool(const struct gwcore_lease_pool *pool)
{
	GWCORE_GUARD(pool, "lease pool");
	return pool ? pool->pool() : nullptr;
}

size_t gwcore_lease_unrestored_count(const struct gwcore_lease_pool *pool)
{
	GWCORE_GUARD(pool, "lease pool");
	return pool ? pool->unrestored_count() : 0;
}

int gwcore_lease_unrestored_at(const struct gwcore_lease_pool *pool, size_t index,
                               struct gwcore_lease_unrestored *out)
{
	GWCORE_GUARD(pool, "lease pool");
	if (!pool || !out)
		return GWCORE_LEASE_EINVAL;
	return pool->unrestored_at(index, *out);
}

int gwcore_lease_foreach(struct gwcore_lease_store *store, const char *pool_name,
                         gwcore_lease_visit_fn fn, void *ctx)
{
	GWCORE_GUARD(store, "lease store");
	if (!store || !fn)
		return GWCORE_LEASE_EINVAL;
	// The callback runs inside this call's guard: it may call on the same store from this thread,
	// but a call from another thread meanwhile aborts in a checked build. pool_name is passed on
	// untested, null included.
	return store->foreach_lease(pool_name, fn, ctx);
}

int gwcore_lease_foreach_pool(struct gwcore_lease_store *store, gwcore_lease_pool_fn fn, void *ctx)
{
	GWCORE_GUARD(store, "lease store");
	if (!store || !fn)
		return GWCORE_LEASE_EINVAL;
	return store->foreach_pool(fn, ctx);
}

int gwcore_lease_foreach_block(struct gwcore_lease_store *store, const char *pool_name,
                               gwcore_lease_block_fn fn, void *ctx)
{
	GWCORE_GUARD(store, "lease store");
	if (!store || !fn)
		return GWCORE_LEASE_EINVAL;
	return store->foreach_block(pool_name, fn, ctx);
}

int gwcore_lease_get_stats(const struct gwcore_lease_store *store,
                           struct gwcore_lease_store_stats *out)
{
	GWCORE_GUARD(store, "lease store");
	if (!store || !out || out->size == 0)
		return GWCORE_LEASE_EINVAL;
	gwcore_lease_store_stats st{};
	st.size = sizeof(st);
	store->get_stats(st);
	// Taken before the copy, which may overwrite out->size. A caller with a smaller record gets
	// just its first fields; with a larger one, the bytes beyond sizeof(st) stay untouched.
	size_t n = std::min(out->size, sizeof(st));
	std::memcpy(out, &st, n);
	// Set after the copy, since that put the full size there; the caller reads from it how many
	// bytes were filled.
	out->size = n;
	return 0;
}

int gwcore_lease_submit(struct gwcore_lease_store *store, const struct gwcore_lease_request *req,
                        uint64_t *ticket)
{
	GWCORE_GUARD(store, "lease store");
	// store and ticket are tested first, so valid_request() can compare the pool's store with a
	// real one.
	if (!store || !ticket || !valid_request(store, req)) {
		if (store)
			store->err = "bad request";
		return GWCORE_LEASE_EINVAL;
	}
	gwcore_lease_request r{};
	// r is the backend's full-size view of the request, zero where the caller's record ends; the
	// pointers in it are still the caller's.
	std::memcpy(&r, req, std::min(req->size, sizeof(r)));
	r.size = sizeof(r);
	uint64_t t = store->next_ticket;
	int rc = store->submit(r, t);
	if (rc == 0) {
		// Advanced only once the backend has accepted the request. If ticket 7 is refused, the
		// next accepted request still gets 7, and the caller's *ticket is not written.
		store->next_ticket++;
		*ticket = t;
	}
	return rc;
}

int gwcore_lease_fd(const struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	return store ? store->fd() : -1;
}

int gwcore_lease_timeout_ms(const struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	// With poll(), -1 as the timeout means no limit, and gwcore_lease_fd()'s -1 is a descriptor it
	// skips; a null store thus never causes a wake-up.
	return store ? store->timeout_ms() : -1;
}

int gwcore_lease_process(struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	if (!store)
		return GWCORE_LEASE_EINVAL;
	return store->process();
}

int gwcore_lease_next_completion(struct gwcore_lease_store *store,
                                 struct gwcore_lease_completion *out)
{
	GWCORE_GUARD(store, "lease store");
	if (!store || !out)
		return GWCORE_LEASE_EINVAL;
	// An empty queue is the normal end of a loop that drains completions, not a failure, so err is
	// left alone.
	if (store->done.empty())
		return GWCORE_LEASE_ENOENT;
	*out = store->done.front();
	// Removed after the copy, because front() refers to the element inside the queue.
	store->done.pop_front();
	return 0;
}

const char *gwcore_lease_strerror(int result)
{
	// The texts are literals, so the pointer stays valid for good and needs no store; results not
	// listed, positive ones included, get the default text.
	switch (result) {
	case 0:
		return "Success";
	case -1:
		return "Refused";
	case -200:
		return "Service not supported";
	case -204:
		return "System failure";
	case -211:
		return "All dynamic addresses are occupied";
	case -220:
		return "Unknown PDP address or PDP type";
	case GWCORE_LEASE_EINVAL:
		return "Invalid argument";
	case GWCORE_LEASE_EURI:
		return "Unknown store URI scheme";
	case GWCORE_LEASE_ENOTSUP:
		return "Not served by this store";
	case GWCORE_LEASE_EOPEN:
		return "Store cannot be opened";
	case GWCORE_LEASE_EFORMAT:
		return "Not a lease store, or damaged";
	case GWCORE_LEASE_EIO:
		return "Storage failure";
	case GWCORE_LEASE_EFAILED:
		return "Store failed earlier";
	case GWCORE_LEASE_EFAMILY:
		return "Pool of the other address family";
	case GWCORE_LEASE_EPOOL:
		return "Pool configuration refused";
	case GWCORE_LEASE_ENOENT:
		return "No such lease";
	case GWCORE_LEASE_EBUSY:
		return "Store or pool in use";
	case GWCORE_LEASE_ENOMEM:
		return "Out of memory";
	case GWCORE_LEASE_EHELD:
		return "Address held by an unrestored lease";
	case GWCORE_LEASE_EUNAVAIL:
		return "Store unavailable";
	default:
		return "Unknown result";
	}
}

const char *gwcore_lease_errmsg(const struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	// The pointer leads into a string that later calls may change, and a store's text goes with
	// the store at its close: copy it to keep it. After a failed open there is no store, so null
	// is what to pass.
	return store ? store->err.c_str() : open_error.c_str();
}

} // extern "C"
