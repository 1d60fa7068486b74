// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * gwcore::pool: an ippool owned by a movable handle (C++17 and later), with
 * the results of allocation and release as typed values. Header only, over
 * <gwcore/ippool.h>; every call is inline, so the layer costs the C call and
 * a test of its result.
 *
 *   auto made = gwcore::pool::from_text("192.168.100.0/24", "10.1.0.0/24");
 *   if (!made) ...                     // made.refusal(): the prefix or the pool was refused
 *   gwcore::pool pool = std::move(made.value());
 *   auto got = pool.allocate(*gwcore::address::parse("0.0.0.0"));
 *   if (!got) return gwcore::gtp_cause(got.refusal());   // 200, 204, 211, 220
 *   ... got.value()->addr ...
 *   pool.release(got.value());
 *
 * The pool is freed exactly once: by the handle that owns it when that goes
 * out of scope (returning or unwinding), is assigned to or is reset. A
 * moved-from handle owns nothing; its operations refuse (refusal::refused)
 * without calling the C library. A member stays the caller's until released,
 * through the pool handle or through the lease that holds it.
 *
 * No exception crosses into the C library: the C functions take no
 * callbacks, and every call into them is noexcept. Only the text forms of
 * construction allocate (copies of the texts), before the C library is
 * called; they may throw std::bad_alloc.
 */
#ifndef GW_IPPOOL_HPP
#define GW_IPPOOL_HPP

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gwcore/in46_addr.hpp>
#include <gwcore/ippool.h>

namespace gwcore
{

/*
 * Why a call was refused. The GTP refusals of ippool_newip() carry their
 * cause number (3GPP TS 29.060) as the value; refused stands for the plain
 * -1 of every other failure (a static request out of range, a prefix text or
 * a pool that was not accepted, releasing a member that is not in use).
 */
enum class refusal : int {
	refused = -1,
	service_not_supported = 200,
	system_failure = 204,
	all_dynamic_addresses_occupied = 211,
	unknown_pdp_address_or_type = 220,
};

/* The cause number to answer with (200, 204, 211, 220); -1 for refusal::refused. */
constexpr int gtp_cause(refusal r) noexcept
{
	return static_cast<int>(r);
}

/* The typed form of a C result: 0, -1, or a negated GTP cause. */
constexpr refusal refusal_of(int rc) noexcept
{
	return rc == -1 ? refusal::refused : static_cast<refusal>(-rc);
}

/* The outcome of a call that gives no value. */
class status
{
      public:
	/* rc is the C result: 0 for success. */
	constexpr explicit status(int rc) noexcept : rc_(rc)
	{
	}
	constexpr bool ok() const noexcept
	{
		return rc_ == 0;
	}
	constexpr explicit operator bool() const noexcept
	{
		return ok();
	}
	/* Meaningful when !ok(). */
	constexpr gwcore::refusal refusal() const noexcept
	{
		return refusal_of(rc_);
	}
	/* The C result as it was. */
	constexpr int code() const noexcept
	{
		return rc_;
	}

      private:
	int rc_;
};

/* A value or the refusal that stands in its place. T is default-constructible. */
template <class T> class result : public status
{
      public:
	constexpr explicit result(int rc) noexcept : status(rc), value_()
	{
	}
	constexpr result(T value, int rc) noexcept : status(rc), value_(std::move(value))
	{
	}
	/* Meaningful when ok(); a refused result holds a default T (nullptr, an empty handle). */
	constexpr T &value() &noexcept
	{
		return value_;
	}
	constexpr const T &value() const &noexcept
	{
		return value_;
	}
	constexpr T &&value() &&noexcept
	{
		return std::move(value_);
	}

      private:
	T value_;
};

/*
 * A member handed out and held: given back to its pool when the lease ends,
 * unless it was given back or detached before. Movable, not copyable. A
 * lease must end before the pool it came from is freed.
 */
class lease
{
      public:
	lease() noexcept = default;
	lease(ippool *pool, ippool_member *member) noexcept : pool_(pool), member_(member)
	{
	}
	lease(lease &&o) noexcept
	    : pool_(std::exchange(o.pool_, nullptr)), member_(std::exchange(o.member_, nullptr))
	{
	}
	lease &operator=(lease &&o) noexcept
	{
		if (this != &o) {
			give_back();
			pool_ = std::exchange(o.pool_, nullptr);
			member_ = std::exchange(o.member_, nullptr);
		}
		return *this;
	}
	lease(const lease &) = delete;
	lease &operator=(const lease &) = delete;
	~lease()
	{
		give_back();
	}

	/* The member held, or nullptr. */
	ippool_member *get() const noexcept
	{
		return member_;
	}
	ippool_member *operator->() const noexcept
	{
		return member_;
	}
	explicit operator bool() const noexcept
	{
		return member_ != nullptr;
	}

	/* Give the member back now (ippool_freeip()); refused when none is held. */
	status give_back() noexcept
	{
		if (!member_)
			return status(-1);
		ippool_member *m = std::exchange(member_, nullptr);
		return status(ippool_freeip(std::exchange(pool_, nullptr), m));
	}

	/* Stop holding the member, which stays in use: its release is the caller's. */
	ippool_member *detach() noexcept
	{
		pool_ = nullptr;
		return std::exchange(member_, nullptr);
	}

      private:
	ippool *pool_ = nullptr;
	ippool_member *member_ = nullptr;
};

class pool
{
      public:
	/* An empty handle: owns no pool. */
	pool() noexcept = default;
	/* Take ownership of p (from ippool_new(), or nullptr). */
	explicit pool(ippool *p) noexcept : p_(p)
	{
	}
	pool(pool &&o) noexcept : p_(std::exchange(o.p_, nullptr))
	{
	}
	pool &operator=(pool &&o) noexcept
	{
		if (this != &o)
			reset(std::exchange(o.p_, nullptr));
		return *this;
	}
	pool(const pool &) = delete;
	pool &operator=(const pool &) = delete;
	~pool()
	{
		ippool_free(p_);
	}

	/*
	 * Build a pool from records, as ippool_new() takes them: a dynamic
	 * prefix and a static range (either may be nullptr), IPPOOL_SKIP_*
	 * flags, a blacklist. Refused (refusal::refused, logged) when
	 * ippool_new() refuses; a partly built pool is freed here.
	 */
	static result<pool> create(const in46_prefix *dyn, const in46_prefix *stat, int flags = 0,
	                           const in46_prefix *blacklist = nullptr,
	                           std::size_t blacklist_size = 0) noexcept
	{
		ippool *p = nullptr;
		int rc = ippool_new(&p, dyn, stat, flags, blacklist, blacklist_size);
		if (rc != 0) {
			ippool_free(p);
			return result<pool>(rc);
		}
		return result<pool>(pool(p), 0);
	}

	/*
	 * Build a pool from prefix texts, as ippool_aton() reads them: an empty
	 * text stands for no dynamic prefix or no static range. Refused
	 * (refusal::refused) when a text is not a prefix (logged by
	 * ippool_aton()) or the pool is refused.
	 */
	static result<pool> from_text(std::string_view dyn, std::string_view stat = {},
	                              int flags = 0,
	                              std::initializer_list<std::string_view> blacklist = {})
	{
		return from_text_range(dyn, stat, flags, blacklist);
	}
	/* The same with the blacklist texts in any range of things that convert to string_view. */
	template <class Range>
	static result<pool> from_text_range(std::string_view dyn, std::string_view stat, int flags,
	                                    const Range &blacklist)
	{
		in46_prefix d{};
		in46_prefix s{};
		std::vector<in46_prefix> bl;

		if (!dyn.empty() && !parse_prefix(dyn, d))
			return result<pool>(-1);
		if (!stat.empty() && !parse_prefix(stat, s))
			return result<pool>(-1);
		for (const auto &text : blacklist) {
			bl.emplace_back();
			if (!parse_prefix(std::string_view(text), bl.back()))
				return result<pool>(-1);
		}
		return create(dyn.empty() ? nullptr : &d, stat.empty() ? nullptr : &s, flags,
		              bl.empty() ? nullptr : bl.data(), bl.size());
	}

	/*
	 * ippool_newip(): a member for request, dynamic or (want_static) static.
	 * The refusal carries the GTP cause; the pool has logged it.
	 */
	result<ippool_member *> allocate(const in46_addr &request,
	                                 bool want_static = false) noexcept
	{
		ippool_member *m = nullptr;
		if (!p_)
			return result<ippool_member *>(-1);
		int rc = ippool_newip(p_, &m, &request, want_static ? 1 : 0);
		return result<ippool_member *>(m, rc);
	}

	/* allocate(), the member held by a lease that gives it back when it ends. */
	result<gwcore::lease> lease(const in46_addr &request, bool want_static = false) noexcept
	{
		auto got = allocate(request, want_static);
		if (!got)
			return result<gwcore::lease>(got.code());
		return result<gwcore::lease>(gwcore::lease(p_, got.value()), 0);
	}

	/* ippool_freeip(): give member back. A null member is refused, not logged. */
	status release(ippool_member *member) noexcept
	{
		if (!p_ || !member)
			return status(-1);
		return status(ippool_freeip(p_, member));
	}

	/* ippool_getip4(): the member for an IPv4 address, free or in use; nullptr when none. */
	ippool_member *find(const in_addr &addr) const noexcept
	{
		return p_ ? ippool_getip4(p_, addr) : nullptr;
	}

	/* ippool_getip(): the member for addr, free or in use; nullptr when none. */
	ippool_member *find(const in46_addr &addr) const noexcept
	{
		ippool_member *m = nullptr;
		/* The entries that take the key without the record and the result code. */
		if (p_ && addr.len == 4)
			return ippool_getip4(p_, addr.v4);
		if (p_ && addr.len == 16)
			return ippool_getip6(p_, &addr.v6);
		if (p_)
			ippool_getip(p_, &m, &addr);
		return m;
	}

	/* Members, dynamic and static together; 0 for an empty handle. */
	std::uint32_t size() const noexcept
	{
		return p_ ? p_->listsize : 0;
	}
	bool empty() const noexcept
	{
		return p_ == nullptr;
	}
	explicit operator bool() const noexcept
	{
		return p_ != nullptr;
	}

	/* The C pool, still owned by the handle. */
	ippool *get() const noexcept
	{
		return p_;
	}
	/* Give up ownership: the caller frees the pool with ippool_free(). */
	ippool *detach() noexcept
	{
		return std::exchange(p_, nullptr);
	}
	/* Free the pool owned (if any) and own p instead. */
	void reset(ippool *p = nullptr) noexcept
	{
		ippool_free(std::exchange(p_, p));
	}

      private:
	static bool parse_prefix(std::string_view text, in46_prefix &out)
	{
		std::string copy(text);
		std::size_t prefixlen = 0;
		if (ippool_aton(&out.addr, &prefixlen, copy.c_str(), 0) != 0)
			return false;
		out.prefixlen = static_cast<std::uint8_t>(prefixlen);
		return true;
	}

	ippool *p_ = nullptr;
};

} // namespace gwcore

#endif /* GW_IPPOOL_HPP */
