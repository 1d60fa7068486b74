// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * The checks of a checked build (GWCORE_CHECKED, docs/packaging.md) on the
 * handles of the public API: a pool, a lease store and its attached pools,
 * a PostgreSQL store. A handle is not thread-safe, and a freed one is gone;
 * both misuses are undefined behaviour that may go unseen for a long time,
 * so a checked build turns them into an abort with one line on stderr that
 * names the function and the handle.
 *
 * The handles live in a registry of the library, keyed by their address:
 * entered (GWCORE_GUARD_MADE) when the handle is built, left when it is
 * closed (GWCORE_GUARD_CLOSE), which remembers the latest closed ones. A call
 * on a closed handle is a use after close, found without reading the
 * handle's memory (which is freed: reading it would be the fault itself, and
 * under ASan that would be reported instead of the message). A handle the
 * registry never saw (a record of the caller's own) is left to the
 * function's own checks. Each open handle has a marker of the thread inside
 * a call on it (GWCORE_GUARD), set on entry and cleared on return: a second
 * thread entering meanwhile aborts. Calls nested in one thread (a callback
 * calling back, a public function calling another) are one entry.
 *
 * A child handle (an attached pool of a lease store) has its own entry for
 * use after close and shares its parent's thread marker: a call on the
 * child uses the parent's state. Closing the parent drops its children.
 *
 * In an unchecked build every macro is empty and costs nothing.
 */
#ifndef GW_GUARD_H
#define GW_GUARD_H

#if defined(GWCORE_CHECKED) && GWCORE_CHECKED

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

/*
 * No part of the C++ runtime is used (libgwcore needs none): a plain mutex,
 * mapped pages and constant-initialised state; no malloc(), so that the
 * tests that count the library's allocations count its own.
 */
namespace gwcore::guard
{

/* One open handle. */
struct entry {
	const void *handle;
	/* What it is, for the message: "pool", "lease store", ... */
	const char *kind;
	/* The handle whose thread marker its calls take (a child's store), or nullptr. */
	const void *parent;
	/* The thread inside a call on the handle (thread_id()), nullptr when none. */
	const void *owner;
	/* The public function that thread is in. */
	const char *where;
};

/* How many closed handles are remembered, for the use-after-close check. */
constexpr unsigned closed_kept = 4096;

struct registry {
	pthread_mutex_t lock;
	/* The open handles, unordered; few, so a walk finds one. */
	entry *live;
	unsigned count, room;
	/* The latest closed handles, a ring; a handle made again leaves it. */
	const void *closed[closed_kept];
	const char *closed_by[closed_kept];
	unsigned closed_next;
};

/* One registry per library, never freed: a handle may be closed at exit. */
inline registry handles = {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, 0, {}, {}, 0};

/* A value unique to the calling thread while it runs. */
inline const void *thread_id() noexcept
{
	static thread_local const char marker = 0;
	return &marker;
}

/* "gwcore: FUNC: KIND HANDLE WHAT[OTHER]" on stderr, then abort(). */
[[noreturn]] inline void fail(const char *func, const char *kind, const void *handle,
                              const char *what, const char *other = "") noexcept
{
	std::fflush(stdout);
	std::fprintf(stderr, "gwcore: %s: %s %p %s%s\n", func, kind, handle, what, other);
	std::fflush(stderr);
	std::abort();
}

inline entry *find(const void *handle) noexcept
{
	for (unsigned i = 0; i < handles.count; ++i)
		if (handles.live[i].handle == handle)
			return &handles.live[i];
	return nullptr;
}

/* The function that closed handle lately, or nullptr. */
inline const char *closed_by(const void *handle) noexcept
{
	for (unsigned i = 0; i < closed_kept; ++i)
		if (handles.closed[i] == handle)
			return handles.closed_by[i];
	return nullptr;
}

inline void forget_closed(const void *handle) noexcept
{
	for (unsigned i = 0; i < closed_kept; ++i)
		if (handles.closed[i] == handle)
			handles.closed[i] = nullptr;
}

/* Drop the entry e (its handle is closed by func). */
inline void drop(entry *e, const char *func) noexcept
{
	unsigned at = handles.closed_next++ % closed_kept;
	handles.closed[at] = e->handle;
	handles.closed_by[at] = func;
	*e = handles.live[--handles.count];
}

/* handle was built: its calls are checked from now on. */
inline void made(const void *handle, const char *kind, const void *parent = nullptr) noexcept
{
	if (!handle)
		return;
	pthread_mutex_lock(&handles.lock);
	forget_closed(handle);
	/* A handle never closed (a partly built pool its caller dropped) gives its place up. */
	if (entry *stale = find(handle)) {
		*stale = entry{handle, kind, parent, nullptr, nullptr};
		pthread_mutex_unlock(&handles.lock);
		return;
	}
	if (handles.count == handles.room) {
		unsigned room = handles.room ? 2 * handles.room : 16;
		/* Pages of its own, not malloc(): the caller's allocator is not touched. */
		void *grown = mmap(nullptr, room * sizeof(entry), PROT_READ | PROT_WRITE,
		                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (grown == MAP_FAILED) {
			/* Unchecked from here, as a handle the registry never saw. */
			pthread_mutex_unlock(&handles.lock);
			return;
		}
		if (handles.live) {
			std::memcpy(grown, handles.live, handles.count * sizeof(entry));
			munmap(handles.live, handles.room * sizeof(entry));
		}
		handles.live = static_cast<entry *>(grown);
		handles.room = room;
	}
	handles.live[handles.count++] = entry{handle, kind, parent, nullptr, nullptr};
	pthread_mutex_unlock(&handles.lock);
}

/*
 * A call of func on handle, from entry to return (one per public call).
 * A handle never made (a record of the caller's own, which the function
 * refuses by its own checks) is not checked.
 */
class scope
{
      public:
	/* closing: func ends the handle; its entry (and its children's) go at once. */
	scope(const void *handle, const char *kind, const char *func, bool closing = false) noexcept
	{
		if (!handle)
			return; /* the function's own refusal of NULL */
		pthread_mutex_lock(&handles.lock);
		entry *e = find(handle);
		if (!e) {
			const char *by = closed_by(handle);
			if (by)
				fail(func, kind, handle, "used after its close by ", by);
			pthread_mutex_unlock(&handles.lock);
			return;
		}
		entry *marker = e->parent ? find(e->parent) : e;
		if (!marker)
			fail(func, kind, handle, "used after its store's close");
		const void *me = thread_id();
		if (!marker->owner) {
			marker->owner = me;
			marker->where = func;
			held_ = marker->handle;
		} else if (marker->owner != me) {
			fail(func, kind, handle, "entered while another thread is inside ",
			     marker->where);
		}
		if (closing) {
			for (unsigned i = 0; i < handles.count;)
				if (handles.live[i].parent == handle)
					drop(&handles.live[i], func);
				else
					++i;
			drop(find(handle), func);
			held_ = nullptr;
		}
		pthread_mutex_unlock(&handles.lock);
	}
	~scope()
	{
		if (!held_)
			return;
		pthread_mutex_lock(&handles.lock);
		/* Closed meanwhile by a nested call: gone, or made again by another thread. */
		entry *e = find(held_);
		if (e && e->owner == thread_id()) {
			e->owner = nullptr;
			e->where = nullptr;
		}
		pthread_mutex_unlock(&handles.lock);
	}
	scope(const scope &) = delete;
	scope &operator=(const scope &) = delete;

      private:
	/* The handle whose marker this scope set (the outermost call), else nullptr. */
	const void *held_ = nullptr;
};

} // namespace gwcore::guard

#define GW_GUARD_CAT2(a, b) a##b
#define GW_GUARD_CAT(a, b)  GW_GUARD_CAT2(a, b)
/* At the top of a public function taking handle: the checks of this call. */
#define GWCORE_GUARD(handle, kind)                                                                 \
	::gwcore::guard::scope GW_GUARD_CAT(gw_guard_, __LINE__)((handle), (kind), __func__)
/* At the top of the function that frees handle. */
#define GWCORE_GUARD_CLOSE(handle, kind)                                                           \
	::gwcore::guard::scope GW_GUARD_CAT(gw_guard_, __LINE__)((handle), (kind), __func__, true)
/* Once handle is built (and before it is handed out). */
#define GWCORE_GUARD_MADE(handle, kind) ::gwcore::guard::made((handle), (kind))
#define GWCORE_GUARD_MADE_CHILD(handle, kind, parent)                                              \
	::gwcore::guard::made((handle), (kind), (parent))

#else

#define GWCORE_GUARD(handle, kind)                    ((void)0)
#define GWCORE_GUARD_CLOSE(handle, kind)              ((void)0)
#define GWCORE_GUARD_MADE(handle, kind)               ((void)0)
#define GWCORE_GUARD_MADE_CHILD(handle, kind, parent) ((void)0)

#endif

#endif /* GW_GUARD_H */
