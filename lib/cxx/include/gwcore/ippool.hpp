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
 *   gwcore::pool pool = std::move(made).value();
 *   auto got = pool.allocate(*gwcore::address::parse("0.0.0.0"));
 *   if (!got) return gwcore::gtp_cause(got.refusal());   // 200, 204, 211, 220
 *   ... got.value()->addr ...
 *   (void)pool.give_back(got.value());
 *
 * The pool is freed exactly once: by the handle that owns it when that goes
 * out of scope (returning or unwinding), is assigned to or is reset. A
 * moved-from handle owns nothing; its operations refuse (refusal::refused)
 * without calling the C library. A member stays the caller's until given
 * back, through the pool handle or through the lease that holds it.
 *
 * What is checked, and what is the caller's to keep:
 * - Every status and result must be looked at ([[nodiscard]]); reading the
 *   value of a refused result, or the refusal of a successful one, ends the
 *   process through GWCORE_CHECK (<gwcore/in46_addr.hpp>), in every build.
 * - A lease must end (or be released) before its pool is freed, reset or
 *   handed over: the handle counts its leases, and freeing it with any
 *   outstanding ends the process through GWCORE_CHECK.
 * - A member held by a lease is shown only as const, so it cannot be given
 *   back through pool::give_back() (which would let the pool hand it out
 *   again while the lease still holds it) without a const_cast.
 * - A member of another pool is refused by give_back() and adopt_lease(), as
 *   ippool_freeip() refuses it.
 * - Two handles over one C pool would free it twice: adopt() a C pool only
 *   once, and never free one that a handle owns. Nothing can tell.
 * - A lease taken from a result is a value: `auto l = p.lease(x).value();`
 *   (or `const lease &l = ...`, which the value() of a temporary result
 *   keeps alive) holds the member as long as l lives.
 *
 * No exception crosses into the C library: the C functions take no
 * callbacks, and every call into them is noexcept. Only the text forms of
 * construction allocate (copies of the texts), before the C library is
 * called; they may throw std::bad_alloc. The handle's lease count takes one
 * small allocation per pool (new (std::nothrow)); when it fails, construction
 * and adoption refuse with refusal::system_failure.
 */
#ifndef GW_IPPOOL_HPP
#define GW_IPPOOL_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gwcore/in46_addr.hpp>
#include <gwcore/ippool.h>

namespace gwcore
{

/*
 * Why a call was refused. The GTP refusals of ippool_newip() carry their
 * cause number (3GPP TS 29.060) as the value; refused stands for the plain
 * IPPOOL_REFUSED of every other failure (a static request out of range, a
 * prefix text or a pool that was not accepted, giving back a member that is
 * not in use or not of the pool).
 */
enum class refusal : int {
	refused = IPPOOL_REFUSED,
	service_not_supported = -IPPOOL_SERVICE_NOT_SUPPORTED,
	system_failure = -IPPOOL_SYSTEM_FAILURE,
	all_dynamic_addresses_occupied = -IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED,
	unknown_pdp_address_or_type = -IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE,
};

/* The cause number to answer with (200, 204, 211, 220); -1 for refusal::refused. */
constexpr int gtp_cause(refusal r) noexcept
{
	return static_cast<int>(r);
}

/* The C result that stands for r: IPPOOL_REFUSED or a negated GTP cause. */
constexpr int code_of(refusal r) noexcept
{
	return r == refusal::refused ? IPPOOL_REFUSED : -static_cast<int>(r);
}

/* The typed form of a C refusal (any result but 0): -1, or a negated GTP cause. */
constexpr refusal refusal_of(int rc) noexcept
{
	return rc == IPPOOL_REFUSED ? refusal::refused : static_cast<refusal>(-rc);
}

/* ippool_strerror(): the reason of r, the words of its log line. */
inline const char *reason(refusal r) noexcept
{
	return ippool_strerror(code_of(r));
}

/* The outcome of a call that gives no value: success, or a refusal. */
class [[nodiscard]] status
{
      public:
	/* rc is the C result: 0 for success, else the refusal. */
	constexpr explicit status(int rc) noexcept : rc_(rc)
	{
	}
	constexpr status(gwcore::refusal r) noexcept : rc_(code_of(r))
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
	/* The refusal; asking a successful status for one ends the process (GWCORE_CHECK). */
	gwcore::refusal refusal() const noexcept
	{
		GWCORE_CHECK(rc_ != 0);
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

/*
 * A value or the refusal that stands in its place, never both: built from
 * a value (success) or from a refusal (failure). value() of a refused
 * result, and refusal() of a successful one, end the process through
 * GWCORE_CHECK. The value of a temporary result is handed out by value
 * (moved), so a reference bound to it keeps it alive.
 */
template <class T> class [[nodiscard]] result
{
      public:
	result(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
	    : value_(std::move(value)), rc_(0)
	{
	}
	result(gwcore::refusal r) noexcept : rc_(code_of(r))
	{
	}

	bool ok() const noexcept
	{
		return rc_ == 0;
	}
	explicit operator bool() const noexcept
	{
		return ok();
	}
	gwcore::refusal refusal() const noexcept
	{
		GWCORE_CHECK(rc_ != 0);
		return refusal_of(rc_);
	}
	/* 0, or the C refusal. */
	int code() const noexcept
	{
		return rc_;
	}

	T &value() &noexcept
	{
		GWCORE_CHECK(value_.has_value());
		return *value_;
	}
	const T &value() const &noexcept
	{
		GWCORE_CHECK(value_.has_value());
		return *value_;
	}
	T value() &&noexcept(std::is_nothrow_move_constructible_v<T>)
	{
		GWCORE_CHECK(value_.has_value());
		return std::move(*value_);
	}

      private:
	/* Holds a value exactly when rc_ is 0. */
	std::optional<T> value_;
	/* 0, IPPOOL_REFUSED or a negated GTP cause. */
	int rc_;
};

class pool;

namespace detail
{
/* What a pool handle owns: the C pool, and how many leases hold its members. */
struct pool_state {
	/* The C pool, owned; never NULL. */
	ippool *p;
	/* Leases alive on p's members; 0 when the handle may free p. */
	std::size_t leases;
};

/* Whether m lies in p's member array: a member of p, by two compares. */
inline bool holds(const ippool *p, const ippool_member *m) noexcept
{
	const auto at = reinterpret_cast<std::uintptr_t>(m);
	const auto from = reinterpret_cast<std::uintptr_t>(p->members);
	return at >= from && at < from + std::uintptr_t(p->listsize) * sizeof(ippool_member);
}
} // namespace detail

/*
 * Statistics and the walk over the members in use (ippool_stats(),
 * ippool_inuse_next()), for pool::stats() and pool::in_use().
 */
/* The statistics record; the C function of the same name hides the plain name in C++. */
using pool_stats = struct ::ippool_stats;

/*
 * The members in use of one pool, dynamic and static, in slot order, as a
 * range: for (const ippool_member &m : pool.in_use()). The pool may change
 * during the walk by ippool_inuse_next()'s rule: each step goes to the next
 * slot in use after the member last visited, so giving back the member just
 * visited is safe. A whole walk reads every slot once: O(members).
 */
class inuse_range
{
      public:
	class iterator
	{
	      public:
		using iterator_category = std::forward_iterator_tag;
		using value_type = ippool_member;
		using difference_type = std::ptrdiff_t;
		using pointer = const ippool_member *;
		using reference = const ippool_member &;

		iterator() noexcept = default;
		reference operator*() const noexcept
		{
			return *m_;
		}
		pointer operator->() const noexcept
		{
			return m_;
		}
		iterator &operator++() noexcept
		{
			m_ = ippool_inuse_next(p_, m_);
			return *this;
		}
		iterator operator++(int) noexcept
		{
			iterator before = *this;
			++*this;
			return before;
		}
		friend bool operator==(const iterator &a, const iterator &b) noexcept
		{
			return a.m_ == b.m_;
		}
		friend bool operator!=(const iterator &a, const iterator &b) noexcept
		{
			return !(a == b);
		}

	      private:
		friend class inuse_range;
		iterator(const ippool *p, const ippool_member *m) noexcept : p_(p), m_(m)
		{
		}
		/* The pool walked; nullptr for the end and for an empty handle's range. */
		const ippool *p_ = nullptr;
		/* The member visited; nullptr at the end. */
		const ippool_member *m_ = nullptr;
	};

	explicit inuse_range(const ippool *p) noexcept : p_(p)
	{
	}
	/* The first member in use; end() when none (or for no pool). */
	iterator begin() const noexcept
	{
		return p_ ? iterator(p_, ippool_inuse_next(p_, nullptr)) : iterator();
	}
	iterator end() const noexcept
	{
		return iterator();
	}

      private:
	/* The pool walked, not owned; nullptr for an empty handle. */
	const ippool *p_;
};

/*
 * A member handed out and held: given back to its pool when the lease ends,
 * unless it was given back or released before. Movable, not copyable. Made
 * only by pool::lease() and pool::adopt_lease(). The member is shown as const: it
 * goes back through the lease, never through pool::give_back(). A lease must
 * end before its pool is freed; the pool checks that.
 */
class lease
{
      public:
	/* Holds nothing. */
	lease() noexcept = default;
	lease(lease &&o) noexcept
	    : s_(std::exchange(o.s_, nullptr)), member_(std::exchange(o.member_, nullptr))
	{
	}
	lease &operator=(lease &&o) noexcept
	{
		if (this != &o) {
			(void)give_back();
			s_ = std::exchange(o.s_, nullptr);
			member_ = std::exchange(o.member_, nullptr);
		}
		return *this;
	}
	lease(const lease &) = delete;
	lease &operator=(const lease &) = delete;
	~lease()
	{
		(void)give_back();
	}

	/* The member held, or nullptr. */
	const ippool_member *get() const noexcept
	{
		return member_;
	}
	const ippool_member *operator->() const noexcept
	{
		return member_;
	}
	explicit operator bool() const noexcept
	{
		return member_ != nullptr;
	}

	/* Give the member back now (ippool_freeip()); refused when none is held. */
	[[nodiscard]] status give_back() noexcept
	{
		if (!member_)
			return status(IPPOOL_REFUSED);
		ippool_member *m = std::exchange(member_, nullptr);
		detail::pool_state *s = std::exchange(s_, nullptr);
		s->leases--;
		return status(ippool_freeip(s->p, m));
	}

	/*
	 * Stop holding the member, which stays in use: its release is the
	 * caller's (pool::give_back() or ippool_freeip()). nullptr when none
	 * was held.
	 */
	[[nodiscard]] ippool_member *release() noexcept
	{
		if (s_)
			std::exchange(s_, nullptr)->leases--;
		return std::exchange(member_, nullptr);
	}

      private:
	friend class pool;
	lease(detail::pool_state *s, ippool_member *m) noexcept : s_(s), member_(m)
	{
		s_->leases++;
	}

	/* The pool's state while a member is held, else nullptr. */
	detail::pool_state *s_ = nullptr;
	/* The member held, in use; nullptr exactly when s_ is. */
	ippool_member *member_ = nullptr;
};

class pool
{
      public:
	/* An empty handle: owns no pool. */
	pool() noexcept = default;
	pool(pool &&o) noexcept : s_(std::exchange(o.s_, nullptr))
	{
	}
	pool &operator=(pool &&o) noexcept
	{
		if (this != &o) {
			end();
			s_ = std::exchange(o.s_, nullptr);
		}
		return *this;
	}
	pool(const pool &) = delete;
	pool &operator=(const pool &) = delete;
	/* Frees the pool; a lease still alive ends the process (GWCORE_CHECK). */
	~pool()
	{
		end();
	}

	/*
	 * Own p, a complete pool from ippool_new() that no other handle owns.
	 * Refused with refusal::refused for NULL, with
	 * refusal::system_failure when the handle's state cannot be
	 * allocated; on a refusal p stays the caller's.
	 */
	[[nodiscard]] static result<pool> adopt(ippool *p) noexcept
	{
		if (!p)
			return refusal::refused;
		auto *s = new (std::nothrow) detail::pool_state{p, 0};
		if (!s)
			return refusal::system_failure;
		return pool(s);
	}

	/*
	 * Build a pool from records, as ippool_new() takes them: a dynamic
	 * prefix and a static range (either may be nullptr), IPPOOL_SKIP_*
	 * flags, a blacklist. Refused (refusal::refused, logged) when
	 * ippool_new() refuses, a partly built pool freed here; with
	 * refusal::system_failure when the handle's state cannot be had.
	 */
	[[nodiscard]] static result<pool> create(const in46_prefix *dyn, const in46_prefix *stat,
	                                         int flags = 0,
	                                         const in46_prefix *blacklist = nullptr,
	                                         std::size_t blacklist_size = 0) noexcept
	{
		ippool *p = nullptr;
		int rc = ippool_new(&p, dyn, stat, flags, blacklist, blacklist_size);
		if (rc != 0) {
			ippool_free(p);
			return refusal_of(rc);
		}
		auto made = adopt(p);
		if (!made)
			ippool_free(p);
		return made;
	}

	/*
	 * Build a pool from prefix texts, "<address>[/<prefixlen>]": the
	 * address numeric only, IPv4 or IPv6, as address::parse() reads it (no
	 * resolver, no octal or short forms such as "010.0.0.0"), the prefix
	 * length as ippool_aton() reads it. An empty text stands for no
	 * dynamic prefix or no static range. Refused (refusal::refused) when a
	 * text holds a zero byte or its address is not numeric (not logged),
	 * when ippool_aton() refuses its prefix length (logged there), or when
	 * the pool is refused (as create()).
	 */
	[[nodiscard]] static result<pool>
	from_text(std::string_view dyn, std::string_view stat = {}, int flags = 0,
	          std::initializer_list<std::string_view> blacklist = {})
	{
		return from_text_range(dyn, stat, flags, blacklist);
	}
	/* The same with the blacklist texts in any range of things that convert to string_view. */
	template <class Range>
	[[nodiscard]] static result<pool> from_text_range(std::string_view dyn,
	                                                  std::string_view stat, int flags,
	                                                  const Range &blacklist)
	{
		in46_prefix d{};
		in46_prefix s{};
		std::vector<in46_prefix> bl;

		if (!dyn.empty() && !parse_prefix(dyn, d))
			return refusal::refused;
		if (!stat.empty() && !parse_prefix(stat, s))
			return refusal::refused;
		for (const auto &text : blacklist) {
			bl.emplace_back();
			if (!parse_prefix(std::string_view(text), bl.back()))
				return refusal::refused;
		}
		return create(dyn.empty() ? nullptr : &d, stat.empty() ? nullptr : &s, flags,
		              bl.empty() ? nullptr : bl.data(), bl.size());
	}

	/*
	 * ippool_newip(): a member for request, dynamic or (want_static) static.
	 * The refusal carries the GTP cause; the pool has logged it.
	 */
	[[nodiscard]] result<ippool_member *> allocate(const in46_addr &request,
	                                               bool want_static = false) noexcept
	{
		ippool_member *m = nullptr;
		if (!s_)
			return refusal::refused;
		int rc = ippool_newip(s_->p, &m, &request, want_static ? 1 : 0);
		if (rc != 0)
			return refusal_of(rc);
		return m;
	}
	[[nodiscard]] result<ippool_member *> allocate(const address &request,
	                                               bool want_static = false) noexcept
	{
		return allocate(request.c(), want_static);
	}

	/* allocate(), the member held by a lease that gives it back when it ends. */
	[[nodiscard]] result<gwcore::lease> lease(const in46_addr &request,
	                                          bool want_static = false) noexcept
	{
		auto got = allocate(request, want_static);
		if (!got)
			return got.refusal();
		return gwcore::lease(s_, got.value());
	}
	[[nodiscard]] result<gwcore::lease> lease(const address &request,
	                                          bool want_static = false) noexcept
	{
		return lease(request.c(), want_static);
	}

	/*
	 * Hold member, handed out by allocate() or ippool_newip() on this pool,
	 * in a lease; member becomes nullptr, so that the caller's pointer
	 * cannot give it back a second time. Refused (refusal::refused, not
	 * logged, member unchanged) for nullptr, a member of another pool or a
	 * member that is not in use.
	 */
	[[nodiscard]] result<gwcore::lease> adopt_lease(ippool_member *&member) noexcept
	{
		if (!s_ || !member || !detail::holds(s_->p, member) || member->inuse == 0)
			return refusal::refused;
		return gwcore::lease(s_, std::exchange(member, nullptr));
	}

	/*
	 * ippool_freeip(): give member back. A null member is refused here, not
	 * logged; a member of another pool or one not in use is refused and
	 * logged by the pool.
	 */
	[[nodiscard]] status give_back(ippool_member *member) noexcept
	{
		if (!s_ || !member)
			return status(IPPOOL_REFUSED);
		return status(ippool_freeip(s_->p, member));
	}

	/* ippool_getip4(): the member for an IPv4 address, free or in use; nullptr when none. */
	const ippool_member *find(const in_addr &addr) const noexcept
	{
		return s_ ? ippool_getip4(s_->p, addr) : nullptr;
	}

	/* ippool_getip(): the member for addr, free or in use; nullptr when none. */
	const ippool_member *find(const in46_addr &addr) const noexcept
	{
		ippool_member *m = nullptr;
		/* The entries that take the key without the record and the result code. */
		if (s_ && addr.len == 4)
			return ippool_getip4(s_->p, addr.v4);
		if (s_ && addr.len == 16)
			return ippool_getip6(s_->p, &addr.v6);
		if (s_)
			ippool_getip(s_->p, &m, &addr);
		return m;
	}
	const ippool_member *find(const address &addr) const noexcept
	{
		return find(addr.c());
	}

	/* Members, dynamic and static together; 0 for an empty handle. */
	std::uint32_t size() const noexcept
	{
		return s_ ? s_->p->listsize : 0;
	}
	/* Whether the handle owns a pool. */
	explicit operator bool() const noexcept
	{
		return s_ != nullptr;
	}
	/* Leases alive on the pool's members; 0 for an empty handle. */
	std::size_t leases() const noexcept
	{
		return s_ ? s_->leases : 0;
	}

	/* The C pool, still owned by the handle; nullptr for an empty handle. */
	ippool *get() noexcept
	{
		return s_ ? s_->p : nullptr;
	}
	const ippool *get() const noexcept
	{
		return s_ ? s_->p : nullptr;
	}
	/*
	 * Give up ownership, as unique_ptr::release() does: the caller frees the
	 * pool with ippool_free(); nullptr for an empty handle. A lease still
	 * alive ends the process (GWCORE_CHECK): it would outlive the handle.
	 */
	[[nodiscard]] ippool *release() noexcept
	{
		if (!s_)
			return nullptr;
		GWCORE_CHECK(s_->leases == 0);
		ippool *p = s_->p;
		delete std::exchange(s_, nullptr);
		return p;
	}
	/* Free the pool owned (if any); a lease still alive ends the process (GWCORE_CHECK). */
	void reset() noexcept
	{
		end();
	}

	/* Statistics and the members in use. */
	/*
	 * ippool_stats(): the pool's counts, taken in constant time; all zero
	 * (with size set) for an empty handle.
	 */
	pool_stats stats() const noexcept
	{
		pool_stats st{};
		st.size = sizeof(st);
		if (s_)
			(void)ippool_stats(s_->p, &st);
		return st;
	}
	/* ippool_stats_reset(): counts from now on; an empty handle does nothing. */
	void reset_stats() noexcept
	{
		if (s_)
			(void)ippool_stats_reset(s_->p);
	}
	/* The members in use, in slot order (inuse_range); empty for an empty handle. */
	inuse_range in_use() const noexcept
	{
		return inuse_range(get());
	}

      private:
	explicit pool(detail::pool_state *s) noexcept : s_(s)
	{
	}

	/* Free what the handle owns; a lease still alive ends the process. */
	void end() noexcept
	{
		if (!s_)
			return;
		GWCORE_CHECK(s_->leases == 0);
		ippool_free(s_->p);
		delete std::exchange(s_, nullptr);
	}

	/* A prefix text as from_text() takes it: numeric address, then ippool_aton(). */
	static bool parse_prefix(std::string_view text, in46_prefix &out)
	{
		const std::size_t slash = text.find('/');
		std::size_t prefixlen = 0;

		/* A zero byte would end the C text early: "10.0.0.0\0/8" is no /32. */
		if (std::memchr(text.data(), '\0', text.size()))
			return false;
		/* Numeric only, as address::parse() reads it: ippool_aton() would resolve names. */
		if (!address::parse(text.substr(0, slash)))
			return false;
		std::string copy(text);
		if (ippool_aton(&out.addr, &prefixlen, copy.c_str(), 0) != 0)
			return false;
		out.prefixlen = static_cast<std::uint8_t>(prefixlen);
		return true;
	}

	/* What is owned; nullptr for an empty handle. */
	detail::pool_state *s_ = nullptr;
};

} // namespace gwcore

#endif /* GW_IPPOOL_HPP */
