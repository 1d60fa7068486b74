/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 *
 * gwcore::lease: the lease store (<gwcore/lease.h>) owned by a movable
 * handle (C++17 and later), with results as typed values. Header only; every
 * call is the C call and a test of its result.
 *
 *   auto opened = gwcore::lease::store::open("sqlite:/var/lib/gw/leases.db");
 *   if (!opened) ... opened.code(), opened.what()
 *   gwcore::lease::store st = std::move(opened.value());
 *   auto attached = st.attach(config);              // restore
 *   gwcore::lease::pool pool = attached.value();
 *   auto got = pool.alloc("imsi/5", request);       // got.value().addr
 *   pool.release("imsi/5");
 *
 * The store is closed exactly once: by the handle that owns it, when that
 * goes out of scope, is assigned to, or by close(), which also gives the
 * result of the last flush. A moved-from handle owns nothing; its calls
 * refuse with GWCORE_LEASE_EINVAL. A pool handle is a view into its store:
 * valid while the store is open.
 *
 * No exception crosses into the C library: the visitors of for_each(), and
 * the callables of reconcile() and check(), run inside a callback that
 * catches what they throw, stops the walk, and throws it again once the C
 * call has returned.
 */
#ifndef GW_LEASE_HPP
#define GW_LEASE_HPP

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gwcore/in46_addr.hpp>
#include <gwcore/lease.h>

namespace gwcore::lease
{

/*
 * A C result with a value: the value when code() is 0. Every result must
 * be looked at ([[nodiscard]]); reading the value of a refused result ends
 * the process through GWCORE_CHECK (<gwcore/in46_addr.hpp>), in every build,
 * as the pool's results do (<gwcore/ippool.hpp>).
 */
template <class T> class [[nodiscard]] result
{
      public:
	result(T value) : code_(0), value_(std::move(value))
	{
	}
	/* code is a failure (non-zero); detail the store's message, if any. */
	result(int code, std::string detail) : code_(code), detail_(std::move(detail))
	{
	}
	explicit operator bool() const noexcept
	{
		return code_ == 0;
	}
	/* 0, a pool refusal (-1, -200, -204, -211, -220) or a GWCORE_LEASE_E* result. */
	int code() const noexcept
	{
		return code_;
	}
	/* The result's fixed text (gwcore_lease_strerror()). */
	const char *what() const noexcept
	{
		return gwcore_lease_strerror(code_);
	}
	/* The store's detail of the failure ("" when none). */
	const std::string &detail() const noexcept
	{
		return detail_;
	}
	/* The value; only after a success, else the process ends (GWCORE_CHECK). */
	T &value() &
	{
		GWCORE_CHECK(value_.has_value());
		return *value_;
	}
	T &&value() &&
	{
		GWCORE_CHECK(value_.has_value());
		return std::move(*value_);
	}

      private:
	int code_;
	std::optional<T> value_;
	std::string detail_;
};

/* An attached pool of an open store. */
class pool
{
      public:
	explicit pool(gwcore_lease_pool *p) noexcept : p_(p)
	{
	}

	/* A lease for owner (the one it holds, or a new one for request). */
	result<gwcore_lease> alloc(std::string_view owner, const in46_addr &request,
	                           bool wantstatic = false) const
	{
		gwcore_lease l;
		int rc = gwcore_lease_alloc(p_, owner.data(), owner.size(), &request,
		                            wantstatic ? 1 : 0, &l);
		return rc == 0 ? result<gwcore_lease>(l) : result<gwcore_lease>(rc, "");
	}

	/* Give back owner's lease: the lease given back. */
	result<gwcore_lease> release(std::string_view owner) const
	{
		gwcore_lease l;
		int rc = gwcore_lease_release(p_, owner.data(), owner.size(), &l);
		return rc == 0 ? result<gwcore_lease>(l) : result<gwcore_lease>(rc, "");
	}

	/* The lease owner holds, or none. */
	std::optional<gwcore_lease> find(std::string_view owner) const noexcept
	{
		gwcore_lease l;
		if (gwcore_lease_find_owner(p_, owner.data(), owner.size(), &l) != 0)
			return std::nullopt;
		return l;
	}

	/* The lease on addr, or none. */
	std::optional<gwcore_lease> find(const in46_addr &addr) const noexcept
	{
		gwcore_lease l;
		if (gwcore_lease_find_addr(p_, &addr, &l) != 0)
			return std::nullopt;
		return l;
	}

	/* Extend owner's lease by the pool's lifetime from now: the lease renewed. */
	result<gwcore_lease> renew(std::string_view owner) const
	{
		gwcore_lease l;
		int rc = gwcore_lease_renew(p_, owner.data(), owner.size(), &l);
		return rc == 0 ? result<gwcore_lease>(l) : result<gwcore_lease>(rc, "");
	}

	/* Reclaim every expired lease of the pool now: how many. */
	result<uint64_t> reclaim() const
	{
		uint64_t n = 0;
		int rc = gwcore_lease_reclaim(p_, &n);
		return rc == 0 ? result<uint64_t>(n) : result<uint64_t>(rc, "");
	}

	/*
	 * Release every lease whose owner live(std::string_view owner) does
	 * not call alive (a bool, or an int: 1 alive, 0 not, negative to
	 * stop); with dry_run only report them. report(const gwcore_lease &)
	 * is called for each (pass nullptr for none). The number released (or
	 * that would be). What live or report throws stops the run and is
	 * thrown here, once the C call has returned (the leases released
	 * before stay released).
	 */
	template <class Live, class Report = std::nullptr_t>
	result<uint64_t> reconcile(Live &&live, bool dry_run = false,
	                           Report &&report = nullptr) const
	{
		struct ctx_t {
			std::remove_reference_t<Live> *live;
			std::remove_reference_t<Report> *report;
			std::exception_ptr thrown;
		} ctx{&live, &report, nullptr};
		gwcore_lease_visit_fn report_fn = nullptr;
		if constexpr (!std::is_same_v<std::decay_t<Report>, std::nullptr_t>)
			report_fn = [](const gwcore_lease *l, void *c) -> int {
				auto *x = static_cast<ctx_t *>(c);
				try {
					(*x->report)(*l);
					return 0;
				} catch (...) {
					x->thrown = std::current_exception();
					return -1;
				}
			};
		uint64_t n = 0;
		int rc = gwcore_lease_reconcile(
		        p_,
		        [](const void *o, size_t len, void *c) -> int {
			        auto *x = static_cast<ctx_t *>(c);
			        try {
				        return int((*x->live)(std::string_view(
				                static_cast<const char *>(o), len)));
			        } catch (...) {
				        x->thrown = std::current_exception();
				        return -1;
			        }
		        },
		        &ctx, dry_run ? 1 : 0, report_fn, &ctx, &n);
		if (ctx.thrown)
			std::rethrow_exception(ctx.thrown);
		return rc == 0 ? result<uint64_t>(n) : result<uint64_t>(rc, "");
	}

	/* The rebuilt pool, for reading. */
	const ippool *members() const noexcept
	{
		return gwcore_lease_ippool(p_);
	}

	/* The leases the configuration could not hold at attach. */
	std::vector<gwcore_lease_unrestored> unrestored() const
	{
		std::vector<gwcore_lease_unrestored> out(gwcore_lease_unrestored_count(p_));
		for (size_t i = 0; i < out.size(); ++i)
			gwcore_lease_unrestored_at(p_, i, &out[i]);
		return out;
	}

	gwcore_lease_pool *get() const noexcept
	{
		return p_;
	}

      private:
	gwcore_lease_pool *p_;
};

/* An open store, owned. */
class store
{
      public:
	store() noexcept = default;
	~store()
	{
		gwcore_lease_close(s_);
	}
	store(store &&o) noexcept : s_(std::exchange(o.s_, nullptr))
	{
	}
	store &operator=(store &&o) noexcept
	{
		if (this != &o) {
			gwcore_lease_close(s_);
			s_ = std::exchange(o.s_, nullptr);
		}
		return *this;
	}
	store(const store &) = delete;
	store &operator=(const store &) = delete;

	/* Open the store at uri (opts NULL: the defaults, which open an existing store
	 * only; set opts->create to create one). */
	static result<store> open(const std::string &uri,
	                          const gwcore_lease_options *opts = nullptr)
	{
		gwcore_lease_store *s = nullptr;
		int rc = gwcore_lease_open(&s, uri.c_str(), opts);
		if (rc != 0)
			return result<store>(rc, gwcore_lease_errmsg(nullptr));
		return result<store>(store(s));
	}

	/* Attach (and restore) a pool. */
	result<pool> attach(const gwcore_lease_pool_config &cfg)
	{
		gwcore_lease_pool *p = nullptr;
		int rc = s_ ? gwcore_lease_attach(s_, &cfg, &p) : GWCORE_LEASE_EINVAL;
		if (rc != 0)
			return result<pool>(rc, s_ ? gwcore_lease_errmsg(s_) : "");
		return result<pool>(pool(p));
	}

	/* Attach the pool the store records under name by its recorded definition. */
	result<pool> attach_recorded(const std::string &name)
	{
		gwcore_lease_pool *p = nullptr;
		int rc = s_ ? gwcore_lease_attach_recorded(s_, name.c_str(), &p)
		            : GWCORE_LEASE_EINVAL;
		if (rc != 0)
			return result<pool>(rc, s_ ? gwcore_lease_errmsg(s_) : "");
		return result<pool>(pool(p));
	}

	/*
	 * Check the leases of pool_name (every pool when empty) against their
	 * pool's recorded definition and each other: report(const
	 * gwcore_lease_finding &) for each finding, in pool and address order.
	 * With repair, expired leases are reclaimed and confirm(const
	 * gwcore_lease_finding &) is asked about each other finding (true:
	 * drop the lease). The number of findings. What confirm or report
	 * throws stops the check and is thrown here, once the C call has
	 * returned.
	 */
	template <class Report, class Confirm = std::nullptr_t>
	result<uint64_t> check(Report &&report, const std::string &pool_name = "",
	                       bool repair = false, Confirm &&confirm = nullptr)
	{
		struct ctx_t {
			std::remove_reference_t<Report> *report;
			std::remove_reference_t<Confirm> *confirm;
			std::exception_ptr thrown;
		} ctx{&report, &confirm, nullptr};
		gwcore_lease_finding_fn confirm_fn = nullptr;
		if constexpr (!std::is_same_v<std::decay_t<Confirm>, std::nullptr_t>)
			confirm_fn = [](const gwcore_lease_finding *f, void *c) -> int {
				auto *x = static_cast<ctx_t *>(c);
				try {
					return (*x->confirm)(*f) ? 1 : 0;
				} catch (...) {
					x->thrown = std::current_exception();
					return -1;
				}
			};
		uint64_t n = 0;
		int rc = s_ ? gwcore_lease_check(
		                      s_, pool_name.empty() ? nullptr : pool_name.c_str(),
		                      repair ? 1 : 0, confirm_fn,
		                      [](const gwcore_lease_finding *f, void *c) -> int {
			                      auto *x = static_cast<ctx_t *>(c);
			                      try {
				                      (*x->report)(*f);
				                      return 0;
			                      } catch (...) {
				                      x->thrown = std::current_exception();
				                      return -1;
			                      }
		                      },
		                      &ctx, &n)
		            : GWCORE_LEASE_EINVAL;
		if (ctx.thrown)
			std::rethrow_exception(ctx.thrown);
		if (rc != 0)
			return result<uint64_t>(rc, s_ ? gwcore_lease_errmsg(s_) : "");
		return n;
	}

	/* The statistics as Prometheus text. */
	result<std::string> format_metrics()
	{
		size_t needed = 0;
		int rc = s_ ? gwcore_lease_format_metrics(s_, nullptr, 0, &needed)
		            : GWCORE_LEASE_EINVAL;
		std::string text;
		// The pools may change between the two calls (another process
		// attaching one): try again until the text fits.
		while (rc == 0) {
			text.resize(needed + 1);
			size_t again = 0;
			rc = gwcore_lease_format_metrics(s_, text.data(), text.size(), &again);
			if (rc == 0 && again <= needed) {
				text.resize(again);
				return text;
			}
			needed = again;
		}
		return result<std::string>(rc, s_ ? gwcore_lease_errmsg(s_) : "");
	}

	/* Make the pending changes durable: what the flush covered. */
	result<gwcore_lease_flush_info> flush()
	{
		gwcore_lease_flush_info info{};
		int rc = s_ ? gwcore_lease_flush(s_, &info) : GWCORE_LEASE_EINVAL;
		if (rc != 0)
			return result<gwcore_lease_flush_info>(rc,
			                                       s_ ? gwcore_lease_errmsg(s_) : "");
		return info;
	}

	/* The timer's call: a due group flush (SQLite), the node's renewal (PostgreSQL). */
	result<gwcore_lease_flush_info> tick()
	{
		gwcore_lease_flush_info info{};
		int rc = s_ ? gwcore_lease_tick(s_, &info) : GWCORE_LEASE_EINVAL;
		if (rc != 0)
			return result<gwcore_lease_flush_info>(rc,
			                                       s_ ? gwcore_lease_errmsg(s_) : "");
		return info;
	}

	/* Fold the change log into the snapshot now (SQLite): 0 or the refusal. */
	[[nodiscard]] int compact() noexcept
	{
		return s_ ? gwcore_lease_compact(s_) : GWCORE_LEASE_EINVAL;
	}

	/* What the handle did and holds. */
	gwcore_lease_store_stats stats() const noexcept
	{
		gwcore_lease_store_stats st{};
		st.size = sizeof(st);
		if (gwcore_lease_get_stats(s_, &st) != 0)
			st = gwcore_lease_store_stats{};
		return st;
	}

	/*
	 * The event loop's calls (<gwcore/lease.h>): submit a change (its
	 * ticket), poll fd() for reading within timeout_ms(), process(), and
	 * take the completions.
	 */
	result<uint64_t> submit(const gwcore_lease_request &req)
	{
		uint64_t ticket = 0;
		int rc = s_ ? gwcore_lease_submit(s_, &req, &ticket) : GWCORE_LEASE_EINVAL;
		if (rc != 0)
			return result<uint64_t>(rc, s_ ? gwcore_lease_errmsg(s_) : "");
		return ticket;
	}
	int fd() const noexcept
	{
		return gwcore_lease_fd(s_);
	}
	int timeout_ms() const noexcept
	{
		return gwcore_lease_timeout_ms(s_);
	}
	[[nodiscard]] int process() noexcept
	{
		return s_ ? gwcore_lease_process(s_) : GWCORE_LEASE_EINVAL;
	}
	std::optional<gwcore_lease_completion> next_completion() noexcept
	{
		gwcore_lease_completion c;
		if (!s_ || gwcore_lease_next_completion(s_, &c) != 0)
			return std::nullopt;
		return c;
	}

	uint64_t durable_seq() const noexcept
	{
		return gwcore_lease_durable_seq(s_);
	}
	uint64_t last_seq() const noexcept
	{
		return gwcore_lease_last_seq(s_);
	}

	/*
	 * fn(const gwcore_lease &) for every lease (of pool_name, or of every
	 * pool when empty); what fn throws stops the walk and is thrown here.
	 * Returns 0 or the C call's failure.
	 */
	template <class F> [[nodiscard]] int for_each(F &&fn, const std::string &pool_name = "")
	{
		struct ctx_t {
			F *fn;
			std::exception_ptr thrown;
		} ctx{&fn, nullptr};
		int rc = gwcore_lease_foreach(
		        s_, pool_name.empty() ? nullptr : pool_name.c_str(),
		        [](const gwcore_lease *l, void *c) -> int {
			        auto *x = static_cast<ctx_t *>(c);
			        try {
				        (*x->fn)(*l);
				        return 0;
			        } catch (...) {
				        x->thrown = std::current_exception();
				        return 1;
			        }
		        },
		        &ctx);
		if (ctx.thrown)
			std::rethrow_exception(ctx.thrown);
		return rc;
	}

	/*
	 * Close now: the result of the last flush (0, GWCORE_LEASE_EIO,
	 * GWCORE_LEASE_EFAILED: changes lost), which must be looked at.
	 */
	[[nodiscard]] int close() noexcept
	{
		return gwcore_lease_close(std::exchange(s_, nullptr));
	}

	gwcore_lease_store *get() const noexcept
	{
		return s_;
	}

      private:
	explicit store(gwcore_lease_store *s) noexcept : s_(s)
	{
	}
	gwcore_lease_store *s_ = nullptr;
};

} // namespace gwcore::lease

#endif /* GW_LEASE_HPP */
