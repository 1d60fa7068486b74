// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The bodies the SQLite store writes its leases in: a record per lease or
// per change, packed into one blob per change-log row (a pool's changes of
// one transaction) or per snapshot chunk (a slice of a pool's leases), each
// body closed by a checksum, so that a body damaged or edited is refused,
// never read as other leases. Never installed.
//
//   body   := 'L' version(1) count(u32 LE) record* zero-padding checksum
//             (its length a multiple of 8; the checksum the two 32-bit
//             sums of the write-ahead log's, over every byte before it)
//   record := flags owner_len owner                      an erase (flags 0)
//           | flags owner_len owner addr_len addr
//             varint(zigzag taken_us) varint(seq) varint(expires_us)
//   flags  := 1 (a lease) | 2 (static) | 4 (held down)
#ifndef GW_LEASE_SQLITE_LOG_H
#define GW_LEASE_SQLITE_LOG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backend.h"

namespace gwcore::lease_detail
{

// The write-ahead log's checksum: two sums running over 32-bit words read
// in the byte order given, 8 bytes at a time (n a multiple of 8).
struct wal_checksum {
	bool big_endian = false;
	uint32_t s1 = 0, s2 = 0;

	void add(const unsigned char *p, size_t n);
	// Whether the sums are the two big-endian numbers stored at p.
	bool matches(const unsigned char *p) const;
	void store(unsigned char *p) const;
};

// A body being written: records appended, then finished once.
class record_writer
{
      public:
	record_writer()
	{
		clear();
	}
	void put(const lease_ref &l);
	void put(const stored_lease &l);
	void erase(std::string_view owner);
	uint32_t count() const
	{
		return count_;
	}
	// The finished body (the writer is cleared by clear() only).
	const std::string &finish();
	void clear();

      private:
	void head(unsigned flags, std::string_view owner);
	std::string buf_;
	uint32_t count_ = 0;
};

// A record as read from a body, its owner a view into the body: a lease
// (put) or an erase (the owner alone).
struct record_view : lease_ref {
	bool put = false;

	// The lease it records (put), its owner copied into l.
	void to(stored_lease &l) const;
};

// Read every record of a body in order: fn(record) (an erase carries the
// owner only). Returns 0, fn's result, or GWCORE_LEASE_EFORMAT with why set
// when the body is damaged.
int read_body(const void *data, size_t len, const std::function<int(const record_view &)> &fn,
              std::string &why);

} // namespace gwcore::lease_detail

#endif // GW_LEASE_SQLITE_LOG_H
