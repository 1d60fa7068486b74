// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The pool's statistics, the walk over its members in use and their text
// exposition. The counters themselves are kept by the hooks of
// ippool_stats.h as the pool serves.

#include <gwcore/ippool.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ippool_stats.h"
#include "gw_guard.h"

static_assert(IPPOOL_STATS_SIZE_V1 == sizeof(struct ippool_stats),
              "the first version is the whole record until a field is added");

/* Where a refusal result is counted in struct ippool's refusals. */
static unsigned refusal_slot(int rc)
{
	switch (rc) {
	case IPPOOL_REFUSED:
		return 0;
	case IPPOOL_SERVICE_NOT_SUPPORTED:
		return 1;
	case IPPOOL_SYSTEM_FAILURE:
		return 2;
	case IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED:
		return 3;
	case IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE:
		return 4;
	default:
		return 5;
	}
}

void gw_stats_init(struct ippool *pool, uint32_t dynsize)
{
	pool->dynsize = dynsize;
}

__attribute__((noinline, cold)) void gw_stats_refused(struct ippool *pool, int rc)
{
	pool->refusals[refusal_slot(rc)]++;
}

/* The whole record as this library knows it. */
static void stats_of(const struct ippool *pool, struct ippool_stats *st)
{
	memset(st, 0, sizeof(*st));
	st->size = sizeof(*st);
	st->dynamic_members = pool->dynsize;
	st->static_members = pool->listsize - pool->dynsize;
	st->dynamic_in_use = pool->dynallocs - pool->dynreleases;
	st->static_in_use = pool->statallocs - pool->statreleases;
	st->dynamic_peak = pool->dynpeak;
	st->static_peak = pool->statpeak;
	st->allocations = pool->dynallocs + pool->statallocs - pool->allocbase;
	st->releases = pool->dynreleases + pool->statreleases - pool->releasebase;
	st->release_failures = pool->releasefailures;
	st->refused = pool->refusals[0];
	st->service_not_supported = pool->refusals[1];
	st->system_failure = pool->refusals[2];
	st->all_dynamic_addresses_occupied = pool->refusals[3];
	st->unknown_pdp_address_or_type = pool->refusals[4];
}

extern "C" int ippool_stats(const struct ippool *pool, struct ippool_stats *out)
{
	GWCORE_GUARD(pool, "pool");
	struct ippool_stats st;
	size_t n;

	if (!pool || !out || out->size < IPPOOL_STATS_SIZE_V1)
		return -1;
	stats_of(pool, &st);
	n = out->size < sizeof(st) ? out->size : sizeof(st);
	st.size = n;
	memcpy(out, &st, n);
	return 0;
}

extern "C" int ippool_stats_reset(struct ippool *pool)
{
	GWCORE_GUARD(pool, "pool");
	if (!pool)
		return 0;
	pool->dynpeak = (uint32_t)(pool->dynallocs - pool->dynreleases);
	pool->statpeak = (uint32_t)(pool->statallocs - pool->statreleases);
	pool->allocbase = pool->dynallocs + pool->statallocs;
	pool->releasebase = pool->dynreleases + pool->statreleases;
	pool->releasefailures = 0;
	memset(pool->refusals, 0, sizeof(pool->refusals));
	return 0;
}

extern "C" struct ippool_member *ippool_inuse_next(const struct ippool *pool,
                                                   const struct ippool_member *after)
{
	GWCORE_GUARD(pool, "pool");
	uint32_t slot = 0;

	if (!pool || !pool->members)
		return nullptr;
	if (after) {
		/* Compared as numbers: a pointer from elsewhere is no member of this pool. */
		uintptr_t at = (uintptr_t)after, base = (uintptr_t)pool->members;

		if (at < base || (at - base) % sizeof(*after) != 0 ||
		    (at - base) / sizeof(*after) >= pool->listsize)
			return nullptr;
		slot = (uint32_t)((at - base) / sizeof(*after)) + 1;
	}
	for (; slot < pool->listsize; slot++) {
		if (pool->members[slot].inuse)
			return &pool->members[slot];
	}
	return nullptr;
}

/*
 * Text output: with dst NULL it only counts, so that the text is measured
 * before a byte of the caller's buffer is written.
 */
struct text_out {
	char *dst;  /* the caller's buffer, or NULL to count */
	size_t len; /* bytes so far, without a NUL */
};

static void put(struct text_out *o, const char *s, size_t n)
{
	if (o->dst)
		memcpy(o->dst + o->len, s, n);
	o->len += n;
}

static void put_str(struct text_out *o, const char *s)
{
	put(o, s, strlen(s));
}

/* A label value with backslash, double quote and newline escaped. */
static void put_label_value(struct text_out *o, const char *v)
{
	for (; *v; v++) {
		switch (*v) {
		case '\\':
			put_str(o, "\\\\");
			break;
		case '"':
			put_str(o, "\\\"");
			break;
		case '\n':
			put_str(o, "\\n");
			break;
		default:
			put(o, v, 1);
		}
	}
}

/*
 * Whether v is well-formed UTF-8 (no overlong form, surrogate, or code past
 * U+10FFFF): the exposition format's label values are UTF-8, and a reader
 * such as Prometheus rejects the whole text for one bad byte. Escaping such
 * bytes instead would make two labels read alike, and could outgrow
 * IPPOOL_STATS_TEXT_SIZE().
 */
static bool is_utf8(const char *v)
{
	const unsigned char *p = (const unsigned char *)v;

	while (*p) {
		unsigned char c = *p;
		size_t more;
		uint32_t cp;

		if (c < 0x80) {
			p++;
			continue;
		} else if (c >= 0xc2 && c <= 0xdf) {
			more = 1;
			cp = c & 0x1f;
		} else if (c >= 0xe0 && c <= 0xef) {
			more = 2;
			cp = c & 0x0f;
		} else if (c >= 0xf0 && c <= 0xf4) {
			more = 3;
			cp = c & 0x07;
		} else {
			return false;
		}
		/* A NUL ends the text before a continuation byte would: it is no 10xxxxxx. */
		for (size_t k = 1; k <= more; k++) {
			if ((p[k] & 0xc0) != 0x80)
				return false;
			cp = cp << 6 | (p[k] & 0x3f);
		}
		if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
		    (cp >= 0xd800 && cp <= 0xdfff))
			return false;
		p += more + 1;
	}
	return true;
}

/* The HELP and TYPE lines of one metric. */
static void put_family(struct text_out *o, const char *name, const char *type, const char *help)
{
	put_str(o, "# HELP ");
	put_str(o, name);
	put_str(o, " ");
	put_str(o, help);
	put_str(o, "\n# TYPE ");
	put_str(o, name);
	put_str(o, " ");
	put_str(o, type);
	put_str(o, "\n");
}

/* One sample: name{pool="label"[,key="value"]} value. */
static void put_sample(struct text_out *o, const char *name, const char *label, const char *key,
                       const char *value, uint64_t v)
{
	char num[24];

	put_str(o, name);
	put_str(o, "{pool=\"");
	put_label_value(o, label);
	put_str(o, "\"");
	if (key) {
		put_str(o, ",");
		put_str(o, key);
		put_str(o, "=\"");
		put_str(o, value);
		put_str(o, "\"");
	}
	snprintf(num, sizeof(num), "} %" PRIu64 "\n", v);
	put_str(o, num);
}

/* A gauge with one sample for each part of the pool. */
static void put_parts(struct text_out *o, const char *name, const char *help, const char *label,
                      uint64_t dynamic, uint64_t stat)
{
	put_family(o, name, "gauge", help);
	put_sample(o, name, label, "part", "dynamic", dynamic);
	put_sample(o, name, label, "part", "static", stat);
}

/* A counter with a single sample. */
static void put_counter(struct text_out *o, const char *name, const char *help, const char *label,
                        uint64_t v)
{
	put_family(o, name, "counter", help);
	put_sample(o, name, label, nullptr, nullptr, v);
}

static void put_stats(struct text_out *o, const struct ippool_stats *st, const char *label)
{
	static const char refusals[] = "gwcore_pool_refusals_total";

	put_parts(o, "gwcore_pool_members", "Members of the pool by part.", label,
	          st->dynamic_members, st->static_members);
	put_parts(o, "gwcore_pool_members_in_use", "Members in use by part.", label,
	          st->dynamic_in_use, st->static_in_use);
	put_parts(o, "gwcore_pool_members_in_use_peak",
	          "Highest number of members in use by part since the last reset.", label,
	          st->dynamic_peak, st->static_peak);
	put_counter(o, "gwcore_pool_allocations_total", "Members handed out.", label,
	            st->allocations);
	put_counter(o, "gwcore_pool_releases_total", "Members given back.", label, st->releases);
	put_counter(o, "gwcore_pool_release_failures_total", "Releases refused.", label,
	            st->release_failures);
	put_family(o, refusals, "counter", "Allocation requests refused by cause.");
	put_sample(o, refusals, label, "cause", "refused", st->refused);
	put_sample(o, refusals, label, "cause", "service_not_supported", st->service_not_supported);
	put_sample(o, refusals, label, "cause", "system_failure", st->system_failure);
	put_sample(o, refusals, label, "cause", "all_dynamic_addresses_occupied",
	           st->all_dynamic_addresses_occupied);
	put_sample(o, refusals, label, "cause", "unknown_pdp_address_or_type",
	           st->unknown_pdp_address_or_type);
}

extern "C" int ippool_stats_format(const struct ippool_stats *st, const char *pool_label, char *dst,
                                   size_t dstlen)
{
	struct text_out measure = {nullptr, 0};
	struct text_out o = {dst, 0};

	if (!st || !pool_label || !dst || st->size < IPPOOL_STATS_SIZE_V1)
		return -1;
	put_stats(&measure, st, pool_label);
	if (!is_utf8(pool_label) || measure.len >= dstlen || measure.len > (size_t)INT32_MAX) {
		if (dstlen > 0)
			dst[0] = '\0';
		return -1;
	}
	put_stats(&o, st, pool_label);
	dst[o.len] = '\0';
	return (int)o.len;
}
