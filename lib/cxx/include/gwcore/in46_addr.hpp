// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * gwcore::address: an in46_addr as a C++ value (C++17 and later), parsed from
 * and formatted to text, compared and hashed, so that it serves as the key
 * of a standard container. Header only, over <gwcore/in46_addr.h>.
 *
 * Nothing here throws into the C library: the C functions take no callbacks,
 * and every call into them is noexcept. Only to_string() allocates.
 *
 * An address always has a length the C module takes (0, 4, 8 or 16): a record
 * of any other length is refused by address::from() and ends the process
 * through GWCORE_CHECK when given to the constructor, so that no later call
 * (text, comparison, hash) can meet one. It converts to its C record only
 * when asked (c(), or an explicit conversion), so that it is never handed to
 * a C function by accident.
 *
 * GWCORE_CHECK(condition) is the layer's assertion, active in every build
 * type: when the condition does not hold, standard output is flushed,
 * "Assert failed <condition> <file>:<line>" goes to standard error and the
 * process ends through abort(), as VELA_ASSERT of the C libraries does.
 */
#ifndef GW_IN46_ADDR_HPP
#define GW_IN46_ADDR_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "gwcore/in46_addr.hpp needs C++17 or later"
#endif

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gwcore/in46_addr.h>

namespace gwcore
{
namespace detail
{
/* A failed GWCORE_CHECK: the same report and end as a failed VELA_ASSERT. */
[[noreturn]] inline void check_failed(const char *condition, const char *file, int line) noexcept
{
	const char *slash = std::strrchr(file, '/');

	std::fflush(stdout);
	std::fprintf(stderr, "Assert failed %s %s:%d\n", condition, slash ? slash + 1 : file, line);
	std::abort();
}

/* Whether the C module takes an address of this length. */
constexpr bool valid_len(std::uint8_t len) noexcept
{
	return len == 0 || len == 4 || len == 8 || len == 16;
}
} // namespace detail
} // namespace gwcore

#define GWCORE_CHECK(condition)                                                                    \
	((condition) ? (void)0 : ::gwcore::detail::check_failed(#condition, __FILE__, __LINE__))

namespace gwcore
{

class address
{
      public:
	/* The blank address: length 0, all bytes zero. */
	constexpr address() noexcept : a_{}
	{
	}
	/*
	 * A copy of a C record of length 0, 4, 8 or 16; any other length ends
	 * the process through GWCORE_CHECK (address::from() refuses it instead).
	 */
	explicit address(const in46_addr &a) noexcept : a_(a)
	{
		GWCORE_CHECK(detail::valid_len(a.len));
	}

	/* A copy of a C record, or std::nullopt when its length is not 0, 4, 8 or 16. */
	static std::optional<address> from(const in46_addr &a) noexcept
	{
		if (!detail::valid_len(a.len))
			return std::nullopt;
		return address(a);
	}

	/*
	 * A numeric IPv4 ("192.0.2.1", length 4) or IPv6 ("2001:db8::1",
	 * length 16) address; std::nullopt for anything else. Unlike pool
	 * prefix texts (ippool_aton) no resolver is asked and nothing is logged.
	 */
	static std::optional<address> parse(std::string_view text) noexcept
	{
		char buf[INET6_ADDRSTRLEN + 1];
		in46_addr a{};

		/* inet_pton() would stop at a zero byte and take what precedes it. */
		if (text.empty() || text.size() >= sizeof(buf) ||
		    std::memchr(text.data(), '\0', text.size()))
			return std::nullopt;
		std::memcpy(buf, text.data(), text.size());
		buf[text.size()] = '\0';
		if (inet_pton(AF_INET, buf, &a.v4) == 1)
			a.len = 4;
		else if (inet_pton(AF_INET6, buf, &a.v6) == 1)
			a.len = 16;
		else
			return std::nullopt;
		return address(a);
	}

	/* in46a_ntop(): "UNDEFINED" for length 0, a /64 as its whole IPv6 address. */
	std::string to_string() const
	{
		char buf[INET6_ADDRSTRLEN + 1];
		const char *s = in46a_ntop(&a_, buf, sizeof(buf));
		return s ? std::string(s) : std::string();
	}

	constexpr std::uint8_t len() const noexcept
	{
		return a_.len;
	}
	constexpr bool empty() const noexcept
	{
		return a_.len == 0;
	}

	/* The C record, for the C functions. */
	constexpr const in46_addr &c() const noexcept
	{
		return a_;
	}
	constexpr explicit operator const in46_addr &() const noexcept
	{
		return a_;
	}

	/* in46a_equal(): equal lengths and equal first len bytes. */
	friend bool operator==(const address &x, const address &y) noexcept
	{
		return in46a_equal(&x.a_, &y.a_) == 1;
	}
	friend bool operator!=(const address &x, const address &y) noexcept
	{
		return !(x == y);
	}

	/*
	 * An order that agrees with ==: by length, then by the first len bytes
	 * as unsigned numbers (so IPv4 before /64s before IPv6, each ascending);
	 * bytes past the length play no part. Keys a std::map or std::set.
	 */
	friend bool operator<(const address &x, const address &y) noexcept
	{
		if (x.a_.len != y.a_.len)
			return x.a_.len < y.a_.len;
		return std::memcmp(&x.a_.v6, &y.a_.v6, x.a_.len) < 0;
	}
	friend bool operator>(const address &x, const address &y) noexcept
	{
		return y < x;
	}
	friend bool operator<=(const address &x, const address &y) noexcept
	{
		return !(y < x);
	}
	friend bool operator>=(const address &x, const address &y) noexcept
	{
		return !(x < y);
	}

	/*
	 * FNV-1a over the length and the first len bytes: the bytes that
	 * equality compares, and only those, so equal addresses hash alike.
	 */
	std::size_t hash() const noexcept
	{
		const auto *p = reinterpret_cast<const unsigned char *>(&a_.v6);
		std::size_t n = a_.len < sizeof(a_.v6) ? a_.len : sizeof(a_.v6);
		std::uint64_t h = 0xcbf29ce484222325ull;

		h = (h ^ a_.len) * 0x100000001b3ull;
		for (std::size_t i = 0; i < n; i++)
			h = (h ^ p[i]) * 0x100000001b3ull;
		return static_cast<std::size_t>(h);
	}

      private:
	in46_addr a_;
};

} // namespace gwcore

namespace std
{
template <> struct hash<gwcore::address> {
	size_t operator()(const gwcore::address &a) const noexcept
	{
		return a.hash();
	}
};
} // namespace std

#endif /* GW_IN46_ADDR_HPP */
