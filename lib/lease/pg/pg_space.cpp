// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// A pool's address space and the node's configuration (pg_space.h).
#include "pg_space.h"

#include <gwcore/ippool.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

namespace gwpg
{

uint64_t position_of(const Space &sp, const in46_addr &a)
{
	if (!sp.v6) {
		return ntohl(a.v4.s_addr);
	}
	uint64_t p = 0;
	for (int i = 0; i < 8; i++)
		p = (p << 8) | a.v6.s6_addr[i];
	return p;
}

// The inverse of position_of. An IPv6 result has length 8, meaning a /64, and its lower eight
// bytes stay zero from the initialisation.
in46_addr addr_of(const Space &sp, uint64_t pos)
{
	in46_addr a{};
	if (!sp.v6) {
		a.len = 4;
		a.v4.s_addr = htonl(static_cast<uint32_t>(pos));
		return a;
	}
	a.len = 8;
	for (int i = 7; i >= 0; i--, pos >>= 8)
		a.v6.s6_addr[i] = static_cast<uint8_t>(pos & 0xff);
	return a;
}

bool within_space(const Space &sp, uint64_t pos)
{
	unsigned shift = sp.width - sp.prefix_len;
	// Shifting a 64-bit value by 64 is undefined in C++, so an IPv6 /0, which contains every
	// position, is answered before the shift.
	if (shift >= 64)
		return true;
	return (pos >> shift) == (sp.base >> shift);
}

uint32_t block_of(const Space &sp, uint64_t pos)
{
	return static_cast<uint32_t>((pos - sp.base) >> (sp.width - sp.block_len));
}

in46_prefix block_prefix(const Space &sp, uint32_t idx)
{
	in46_prefix pfx{};
	pfx.addr = addr_of(sp, sp.base + (uint64_t(idx) << (sp.width - sp.block_len)));
	if (sp.v6) {
		// addr_of marks an IPv6 address as a /64 (length 8); a block's prefix is given as a full
		// address instead.
		pfx.addr.len = 16;
	}
	pfx.prefixlen = static_cast<uint8_t>(sp.block_len);
	return pfx;
}

std::string canonical_prefix(const Space &sp)
{
	in46_addr a = addr_of(sp, sp.base);
	return text_of(a) + "/" + std::to_string(sp.prefix_len);
}

std::string text_of(const in46_addr &a)
{
	char buf[INET6_ADDRSTRLEN];
	const char *t = gwcore_pgstore_addr_text(&a, buf, sizeof(buf));
	return t ? t : "";
}

// The text doesn't tell a /64 from a full IPv6 address, so is_static decides the length. Text of
// neither family leaves the length 0.
in46_addr parse_text(const std::string &t, bool is_static)
{
	in46_addr a{};
	if (inet_pton(AF_INET, t.c_str(), &a.v4) == 1) {
		a.len = 4;
	} else if (inet_pton(AF_INET6, t.c_str(), &a.v6) == 1) {
		a.len = is_static ? 16 : 8;
	}
	return a;
}

// A PostgreSQL array literal. Every item is quoted, so that commas, braces, an empty item or the
// word NULL stay plain text; a"b becomes {"a\"b"}.
std::string text_array(const std::vector<std::string> &items)
{
	std::string s = "{";
	for (size_t i = 0; i < items.size(); i++) {
		if (i)
			s += ',';
		s += '"';
		for (char c : items[i]) {
			if (c == '"' || c == '\\')
				s += '\\';
			s += c;
		}
		s += '"';
	}
	return s + "}";
}

std::string int_array(const std::vector<long long> &items)
{
	std::string s = "{";
	for (size_t i = 0; i < items.size(); i++) {
		if (i)
			s += ',';
		// A negative number stands for SQL NULL: 3 and -1 give {3,NULL}.
		s += items[i] < 0 ? std::string("NULL") : std::to_string(items[i]);
	}
	return s + "}";
}

std::string bool_array(const std::vector<bool> &items)
{
	std::string s = "{";
	for (size_t i = 0; i < items.size(); i++) {
		if (i)
			s += ',';
		s += items[i] ? 't' : 'f';
	}
	return s + "}";
}

namespace
{

bool name_ok(const char *s)
{
	size_t l = std::strlen(s);
	if (l == 0 || l > GWCORE_PGSTORE_NAME_MAX)
		return false;
	for (size_t i = 0; i < l; i++)
		if (s[i] <= ' ' || s[i] > '~')
			return false;
	return true;
}

// What a configuration must have before its prefixes are read.
bool check_fields(const gwcore_pgstore_config *cfg, std::string &err)
{
	// The layout before the request bound is still read (with the
	// default bound); one older than that is not.
	if (!cfg || cfg->size < offsetof(gwcore_pgstore_config, request_timeout_ms)) {
		err = "configuration missing or of an older layout";
		return false;
	}
	// A field is read only if the caller's size covers it, so a shorter, older structure is never
	// read past its end. Zero passes the range check.
	if (cfg->size >= offsetof(gwcore_pgstore_config, request_timeout_ms) +
	                         sizeof(cfg->request_timeout_ms) &&
	    cfg->request_timeout_ms &&
	    (cfg->request_timeout_ms < 100 || cfg->request_timeout_ms > 600000)) {
		err = "request bound of " + std::to_string(cfg->request_timeout_ms) +
		      " ms outside 100..600000";
		return false;
	}
	if (!cfg->uri || !cfg->node || !cfg->pool || !cfg->prefix) {
		err = "configuration lacks the URI, the node, the pool or the prefix";
		return false;
	}
	if (!name_ok(cfg->node) || !name_ok(cfg->pool)) {
		err = "node and pool names are 1 to 63 printable characters without blanks";
		return false;
	}
	if (cfg->ttl_ms < 300) {
		err = "ownership limit below 300 ms";
		return false;
	}
	if (cfg->size >= offsetof(gwcore_pgstore_config, hold_down_s) + sizeof(cfg->hold_down_s) &&
	    (cfg->lifetime_s > 31536000u || cfg->hold_down_s > 86400u)) {
		err = "a lifetime of at most 31536000 s and a hold-down of at most 86400 s";
		return false;
	}
	return true;
}

// Whether block_len cuts a prefix of sp.prefix_len into blocks a node can
// build; false with why.
bool check_block_len(const Space &sp, const char *prefix, unsigned block_len, std::string &err)
{
	if (block_len < sp.prefix_len || block_len > sp.width) {
		err = "block length /" + std::to_string(block_len) + " does not cut the prefix " +
		      prefix + " (it must lie between /" + std::to_string(sp.prefix_len) +
		      " and /" + std::to_string(sp.width) + ")";
		return false;
	}
	// The check above rules out a wrap in this subtraction. Sixteen bits allow 65536 blocks: a /8
	// may be cut into /24s but not into /25s.
	if (block_len - sp.prefix_len > 16) {
		err = "block length /" + std::to_string(block_len) +
		      " cuts the prefix into more than " +
		      std::to_string(GWCORE_PGSTORE_MAX_BLOCKS) + " blocks";
		return false;
	}
	if (sp.v6 && block_len < 34) {
		err = "an IPv6 block holds at most 2^30 /64s: block length at least /34";
		return false;
	}
	if (!sp.v6 && block_len < 2) {
		err = "an IPv4 block holds at most 2^30 addresses: block length at least /2";
		return false;
	}
	return true;
}

// Needs sp.v6 already set by parse_space, as the static range must be of the pool's family. Its
// text is kept as written, and prepare_pool compares that spelling with the stored one.
bool parse_static(const char *prefix, Space &sp, std::string &err)
{
	size_t sl = 0;
	if (ippool_aton(&sp.stat.addr, &sl, prefix, 0) != 0 ||
	    (sp.stat.addr.len == 16) != (sp.v6 == 1)) {
		err = std::string("bad static range ") + prefix;
		return false;
	}
	sp.stat.prefixlen = static_cast<uint8_t>(sl);
	sp.static_text = prefix;
	return true;
}

} // namespace

bool parse_space(const char *prefix, unsigned block_len, Space &sp, std::string &err)
{
	in46_addr a{};
	size_t len = 0;
	if (ippool_aton(&a, &len, prefix, 0) != 0) {
		err = std::string("bad prefix ") + prefix;
		return false;
	}
	sp.v6 = a.len == 16;
	sp.width = sp.v6 ? 64 : 32;
	if (len > sp.width) {
		err = std::string("prefix ") + prefix + " longer than /64";
		return false;
	}
	sp.prefix_len = static_cast<unsigned>(len);
	if (!check_block_len(sp, prefix, block_len, err))
		return false;
	sp.block_len = block_len;
	// check_block_len has bounded the difference to 0..16, so the shift cannot overflow; a /16 in
	// /24 blocks gives 256.
	sp.blocks = 1u << (sp.block_len - sp.prefix_len);
	uint64_t pos = position_of(sp, a);
	unsigned shift = sp.width - sp.prefix_len;
	sp.base = shift >= 64 ? 0 : (pos >> shift) << shift;
	return true;
}

// check_fields runs first because parse_space relies on a prefix that isn't null. Without a static
// prefix, the static fields of sp stay as the caller passed them.
bool check_config(const gwcore_pgstore_config *cfg, Space &sp, std::string &err)
{
	if (!check_fields(cfg, err) || !parse_space(cfg->prefix, cfg->block_len, sp, err))
		return false;
	if (cfg->static_prefix && *cfg->static_prefix)
		return parse_static(cfg->static_prefix, sp, err);
	return true;
}

} // namespace gwpg

extern "C" const char *gwcore_pgstore_addr_text(const in46_addr *a, char *buf, size_t len)
{
	if (!a || !buf || len > INT32_MAX)
		return nullptr;
	socklen_t n = static_cast<socklen_t>(len);
	if (a->len == 4)
		return inet_ntop(AF_INET, &a->v4, buf, n);
	if (a->len != 8 && a->len != 16)
		return nullptr;
	// Cleared in a copy, so the caller's address keeps its lower half while a /64 prints with
	// zeros there.
	in6_addr v6 = a->v6;
	if (a->len == 8)
		std::memset(v6.s6_addr + 8, 0, 8);
	return inet_ntop(AF_INET6, &v6, buf, n);
}
