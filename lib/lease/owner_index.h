// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite store's leases by owner key: the records in a deque, whose
// elements never move (a pool member's userdata points at its record), found
// through an open-addressing table of their positions. A restore of a
// million leases makes one allocation a lease (its key) instead of a node
// and a key each, and probes a flat array instead of a chain per bucket.
// Only what the store uses of a map: find, try_emplace, erase, walk, size.
// Never installed.
#ifndef GW_LEASE_OWNER_INDEX_H
#define GW_LEASE_OWNER_INDEX_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <algorithm>
#include <utility>
#include <vector>

namespace gwcore::lease_detail
{

template <class V> class owner_index
{
      public:
	using value_type = std::pair<const std::string, V>;

	// A position in the deque; end() is one past the last. Walking skips
	// the free records.
	class iterator
	{
	      public:
		iterator() = default;
		iterator(owner_index *ix, size_t at) : ix_(ix), at_(at)
		{
			skip();
		}
		value_type &operator*() const
		{
			return *ix_->recs_[at_];
		}
		value_type *operator->() const
		{
			return &*ix_->recs_[at_];
		}
		iterator &operator++()
		{
			++at_;
			skip();
			return *this;
		}
		bool operator==(const iterator &o) const
		{
			return at_ == o.at_;
		}
		bool operator!=(const iterator &o) const
		{
			return at_ != o.at_;
		}
		size_t position() const
		{
			return at_;
		}

	      private:
		void skip()
		{
			while (ix_ && at_ < ix_->recs_.size() && !ix_->recs_[at_])
				++at_;
		}
		owner_index *ix_ = nullptr;
		size_t at_ = 0;
	};
	using const_iterator = iterator;

	iterator begin() const
	{
		return iterator(self(), 0);
	}
	iterator end() const
	{
		return iterator(nullptr, recs_.size());
	}
	size_t size() const
	{
		return live_;
	}
	bool empty() const
	{
		return live_ == 0;
	}

	// Room for n records without growing the table.
	void reserve(size_t n)
	{
		if (n * 2 > slots_.size())
			rehash(n * 2);
	}

	iterator find(std::string_view key) const
	{
		if (slots_.empty())
			return end();
		uint64_t s = slots_[probe(key, hash(key))];
		return s ? iterator(self(), pos_of(s)) : end();
	}

	// The record of key, made (with V{}) when there was none: whether it
	// was made.
	std::pair<iterator, bool> try_emplace(std::string_view key)
	{
		return emplace(key, V{});
	}
	std::pair<iterator, bool> emplace(std::string_view key, const V &v)
	{
		if ((live_ + 1) * 2 > slots_.size())
			rehash(std::max<size_t>(64, (live_ + 1) * 4));
		size_t h = hash(key);
		size_t at = probe(key, h);
		if (slots_[at])
			return {iterator(this, pos_of(slots_[at])), false};
		size_t pos;
		if (!free_.empty()) {
			pos = free_.back();
			free_.pop_back();
			recs_[pos].emplace(std::string(key), v);
		} else {
			pos = recs_.size();
			recs_.emplace_back(std::in_place, std::string(key), v);
		}
		slots_[at] = slot_of(pos, h);
		++live_;
		return {iterator(this, pos), true};
	}

	// Linear probing: the slots after the one freed that would no longer be
	// found are moved up (no tombstones).
	void erase(iterator it)
	{
		size_t pos = it.position();
		size_t mask = slots_.size() - 1;
		size_t i = probe((*recs_[pos]).first, hash((*recs_[pos]).first));
		recs_[pos].reset();
		free_.push_back(pos);
		--live_;
		slots_[i] = 0;
		for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
			size_t home = hash((*recs_[pos_of(slots_[j])]).first) & mask;
			// j's record may move to i when i lies on its way from home.
			if (((j - home) & mask) >= ((j - i) & mask)) {
				slots_[i] = slots_[j];
				slots_[j] = 0;
				i = j;
			}
		}
	}
	size_t erase(std::string_view key)
	{
		iterator it = find(key);
		if (it == end())
			return 0;
		erase(it);
		return 1;
	}

      private:
	owner_index *self() const
	{
		return const_cast<owner_index *>(this);
	}
	static size_t hash(std::string_view key)
	{
		return std::hash<std::string_view>{}(key);
	}
	// A slot holds a record's position + 1 in its low half and the high half
	// of its key's hash, so that a probe reads a record only when that
	// matches (0: an empty slot).
	static uint64_t slot_of(size_t pos, size_t h)
	{
		return (uint64_t(h) & 0xffffffff00000000u) | (pos + 1);
	}
	static size_t pos_of(uint64_t slot)
	{
		return size_t(uint32_t(slot)) - 1;
	}
	// The slot of key (its hash h), or the empty slot where it would go.
	size_t probe(std::string_view key, size_t h) const
	{
		size_t mask = slots_.size() - 1;
		uint64_t tag = uint64_t(h) & 0xffffffff00000000u;
		for (size_t i = h & mask;; i = (i + 1) & mask) {
			uint64_t s = slots_[i];
			if (!s ||
			    ((s & 0xffffffff00000000u) == tag && (*recs_[pos_of(s)]).first == key))
				return i;
		}
	}
	void rehash(size_t want)
	{
		size_t n = 64;
		while (n < want)
			n *= 2;
		slots_.assign(n, 0);
		for (size_t pos = 0; pos < recs_.size(); ++pos)
			if (recs_[pos]) {
				size_t h = hash((*recs_[pos]).first);
				slots_[probe((*recs_[pos]).first, h)] = slot_of(pos, h);
			}
	}

	// Records, live or free (empty), in the order made; their positions in
	// slots_ (slot_of()). Invariant: every live record is in
	// exactly one slot, reached from its hash's slot without an empty one
	// between; slots_.size() is a power of two at least twice live_.
	std::deque<std::optional<value_type>> recs_;
	std::vector<uint64_t> slots_;
	std::vector<size_t> free_;
	size_t live_ = 0;
};

} // namespace gwcore::lease_detail

#endif // GW_LEASE_OWNER_INDEX_H
