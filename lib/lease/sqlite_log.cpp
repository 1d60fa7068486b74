// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The bodies of the change log and the snapshot (sqlite_log.h): written a
// record at a time, read back checked to the last byte.
#include <cstring>
#include <limits>
#include <string>

#include "sqlite_log.h"

namespace gwcore::lease_detail
{
namespace
{

// Packs lease changes into one byte string and parses it back. record_writer collects records
// behind a six-byte head, and finish() fills in the count, zero-pads and appends a checksum;
// read_body() verifies that checksum before it decodes records through cursor and hands each to a
// callback. Both directions share the varint, zigzag and checksum helpers, so a change to the
// layout must be made on both sides. clear() has to come before a body's first record, finish()
// after its last.
constexpr unsigned char body_magic = 'L';
constexpr unsigned char body_version = 1;
// Magic, version and a four-byte little-endian record count.
constexpr size_t body_head = 6;
// Stored in each record's first byte; read_body() refuses bits outside 7, so a new flag needs its
// mask widened too.
constexpr unsigned flag_lease = 1, flag_static = 2, flag_held = 4;

uint32_t be32(const unsigned char *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t le32(const unsigned char *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_be32(unsigned char *p, uint32_t v)
{
	p[0] = static_cast<unsigned char>(v >> 24), p[1] = static_cast<unsigned char>(v >> 16);
	p[2] = static_cast<unsigned char>(v >> 8), p[3] = static_cast<unsigned char>(v);
}

// Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes 0xAC 0x02.
void varint(std::string &out, uint64_t v)
{
	while (v >= 0x80) {
		out += static_cast<char>((v & 0x7f) | 0x80);
		v >>= 7;
	}
	out += static_cast<char>(v);
}

// Interleaves the signs so that small negative values stay short as varints: -1 becomes 1, 1
// becomes 2.
uint64_t zigzag(int64_t v)
{
	return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

int64_t unzigzag(uint64_t v)
{
	return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// A reader over a body's records, stopping at the first byte out of place.
struct cursor {
	const unsigned char *p, *end;
	// Never set back to true, so a caller may read several fields and test it once before using
	// them.
	bool ok = true;

	unsigned byte()
	{
		if (p >= end) {
			ok = false;
			return 0;
		}
		return *p++;
	}
	uint64_t var()
	{
		uint64_t v = 0;
		// Ten bytes at most, enough for 64 bits; a tenth that still asks for more fails.
		for (int shift = 0; shift < 64; shift += 7) {
			unsigned b = byte();
			v |= uint64_t(b & 0x7f) << shift;
			if (!(b & 0x80))
				return v;
		}
		ok = false;
		return 0;
	}
	const unsigned char *take(size_t n)
	{
		// Compares lengths rather than forming p + n, which could point past the buffer.
		if (static_cast<size_t>(end - p) < n) {
			ok = false;
			return nullptr;
		}
		const unsigned char *at = p;
		p += n;
		return at;
	}
};

// Whether an address of that length may be recorded as a lease of that
// kind: an IPv4 address, a dynamic IPv6 /64, a static IPv6 address.
bool addr_form(size_t len, bool is_static)
{
	return len == 4 || (len == 8 && !is_static) || (len == 16 && is_static);
}

} // namespace

// Each word is mixed with the other running sum, so order matters. A tail shorter than 8 bytes is
// not summed: callers pass multiples of 8.
void wal_checksum::add(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i + 8 <= n; i += 8) {
		s1 += (big_endian ? be32(p + i) : le32(p + i)) + s2;
		s2 += (big_endian ? be32(p + i + 4) : le32(p + i + 4)) + s1;
	}
}

bool wal_checksum::matches(const unsigned char *p) const
{
	return s1 == be32(p) && s2 == be32(p + 4);
}

void wal_checksum::store(unsigned char *p) const
{
	put_be32(p, s1);
	put_be32(p + 4, s2);
}

void record_writer::clear()
{
	buf_.assign(body_head, '\0');
	buf_[0] = static_cast<char>(body_magic);
	buf_[1] = static_cast<char>(body_version);
	count_ = 0;
}

// The length takes one byte; read_body() accepts only owners of 1 to GWCORE_LEASE_OWNER_MAX bytes.
void record_writer::head(unsigned flags, std::string_view owner)
{
	buf_ += static_cast<char>(flags);
	buf_ += static_cast<char>(owner.size());
	buf_.append(owner.data(), owner.size());
	++count_;
}

void record_writer::put(const lease_ref &l)
{
	head(flag_lease | (l.is_static ? flag_static : 0) | (l.held ? flag_held : 0), l.owner);
	buf_ += static_cast<char>(l.addr.len);
	buf_.append(reinterpret_cast<const char *>(&l.addr.v6), l.addr.len);
	// Zigzag because this time may be negative; a negative expiry would read back above the
	// int64_t maximum and be refused.
	varint(buf_, zigzag(l.taken_us));
	varint(buf_, l.seq);
	varint(buf_, static_cast<uint64_t>(l.expires_us));
}

void record_writer::put(const stored_lease &l)
{
	put(lease_ref{l.owner, l.addr, l.is_static, l.taken_us, l.seq, l.expires_us, l.held});
}

void record_writer::erase(std::string_view owner)
{
	// No flags and no fields after the owner mark an erasure.
	head(0, owner);
}

// Seals the buffer in place, so clear() must run before another body is started.
const std::string &record_writer::finish()
{
	for (int i = 0; i < 4; ++i)
		buf_[2 + i] = static_cast<char>(count_ >> (8 * i));
	// 51 bytes get 5 zeros to reach 56; 48 get none, thanks to the outer remainder.
	buf_.append((8 - buf_.size() % 8) % 8, '\0');
	wal_checksum sum;
	sum.add(reinterpret_cast<const unsigned char *>(buf_.data()), buf_.size());
	unsigned char tail[8];
	sum.store(tail);
	buf_.append(reinterpret_cast<const char *>(tail), sizeof(tail));
	return buf_;
}

void record_view::to(stored_lease &l) const
{
	l.owner.assign(owner.data(), owner.size());
	l.addr = addr;
	l.is_static = is_static;
	l.taken_us = taken_us;
	l.seq = seq;
	l.expires_us = expires_us;
	l.held = held;
}

// Records reach fn as they are decoded, so an error may follow calls already made and the caller
// must be able to discard their effects. A nonzero result from fn stops the reading and is
// returned as is.
int read_body(const void *data, size_t len, const std::function<int(const record_view &)> &fn,
              std::string &why)
{
	const auto *b = static_cast<const unsigned char *>(data);
	// An empty body is 16 bytes: 6 of head, 2 of padding, 8 of checksum.
	if (!b || len < body_head + 8 || len % 8 || b[0] != body_magic || b[1] != body_version) {
		why = "not a body of leases";
		return GWCORE_LEASE_EFORMAT;
	}
	wal_checksum sum;
	sum.add(b, len - 8);
	if (!sum.matches(b + len - 8)) {
		why = "its checksum does not match";
		return GWCORE_LEASE_EFORMAT;
	}
	uint32_t count = le32(b + 2);
	cursor c{b + body_head, b + len - 8};
	// Reused for every record: after an erasure the lease fields still hold earlier values, so fn
	// must look at put first. The owner points into data and lives no longer than it.
	record_view l;
	for (uint32_t i = 0; i < count; ++i) {
		unsigned flags = c.byte();
		size_t olen = c.byte();
		const unsigned char *owner = c.take(olen);
		if (!c.ok || olen < 1 || olen > GWCORE_LEASE_OWNER_MAX || (flags & ~7u) ||
		    (!(flags & flag_lease) && flags)) {
			why = "record " + std::to_string(i) + " is out of range";
			return GWCORE_LEASE_EFORMAT;
		}
		l.owner = std::string_view(reinterpret_cast<const char *>(owner), olen);
		l.put = flags & flag_lease;
		if (l.put) {
			l.is_static = flags & flag_static;
			l.held = flags & flag_held;
			size_t alen = c.byte();
			const unsigned char *a = c.take(alen);
			l.taken_us = unzigzag(c.var());
			l.seq = c.var();
			uint64_t end = c.var();
			if (!c.ok || !addr_form(alen, l.is_static) || l.seq < 1 ||
			    end > uint64_t(std::numeric_limits<int64_t>::max()) ||
			    (l.held && !end)) {
				why = "record " + std::to_string(i) + " is out of range";
				return GWCORE_LEASE_EFORMAT;
			}
			// Zeroed first, so the bytes beyond a shorter address don't carry over from the
			// previous record.
			l.addr = in46_addr{};
			l.addr.len = static_cast<uint8_t>(alen);
			std::memcpy(&l.addr.v6, a, alen);
			l.expires_us = static_cast<int64_t>(end);
		}
		if (int rc = fn(l); rc != 0)
			return rc;
	}
	// Only the padding may follow the last record.
	while (c.p < c.end)
		if (*c.p++ != 0) {
			why = "bytes after its last record";
			return GWCORE_LEASE_EFORMAT;
		}
	return 0;
}

} // namespace gwcore::lease_detail
