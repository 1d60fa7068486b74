// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include "store_commands.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "command_line.h"
#include "log_sink.h"
#include "shell.h"
#include "store_backend.h"
#include "store_tools.h"

namespace gwpool
{
namespace
{

/* A refused store: its reason on standard error; 2 for an unknown scheme (with the usage). */
int store_refused(const std::string &uri, int rc, const struct gwcore_lease_store *store)
{
	fprintf(stderr, "gwpool: store %s: %s: %s\n", uri.c_str(), gwcore_lease_strerror(rc),
	        gwcore_lease_errmsg(store));
	if (rc == GWCORE_LEASE_EURI) {
		fprintf(stderr, "usage: --store sqlite:PATH (or postgresql://...)\n");
		return exit_usage;
	}
	return exit_store;
}

/*
 * A store is made only on request: a missing file, or an empty one (what a
 * truncation leaves), is a store lost, and a new empty store in its place
 * would hand every subscriber's address out again. Told here, before the
 * store's own refusal, so that the message names --create where the command
 * could make one (can_create: the shell). Returns true to go on, or false
 * with the refusal on standard error.
 */
bool store_there(const std::string &uri, bool can_create)
{
	static const std::string scheme = "sqlite:";
	struct stat st;

	if (uri.rfind(scheme, 0) != 0 || uri.size() == scheme.size())
		return true;
	std::string path = uri.substr(scheme.size());
	const char *what = nullptr;
	if (lstat(path.c_str(), &st) != 0)
		what = errno == ENOENT ? "no such file" : nullptr; /* else the store tells why */
	else if (S_ISREG(st.st_mode) && st.st_size == 0)
		what = "an empty file";
	if (!what)
		return true;
	fprintf(stderr, "gwpool: store %s: %s, not a lease store%s\n", uri.c_str(), what,
	        can_create ? "; --create makes a new store" : "");
	return false;
}

int open_store(const std::string &uri, int durability, uint32_t interval_ms, bool read_only,
               bool create, struct gwcore_lease_store **store)
{
	struct gwcore_lease_options o;

	gwcore_lease_options_init(&o);
	o.durability = durability;
	o.interval_ms = interval_ms;
	o.read_only = read_only ? 1 : 0;
	o.create = create ? 1 : 0;
	return gwcore_lease_open(store, uri.c_str(), &o);
}

/* The bytes in hex, two lower-case digits each. */
std::string hex_text(const uint8_t *p, size_t len)
{
	static const char digits[] = "0123456789abcdef";
	std::string t;
	for (size_t i = 0; i < len; i++) {
		t += digits[p[i] >> 4];
		t += digits[p[i] & 15];
	}
	return t;
}

/* Whether the bytes are well-formed UTF-8 (no overlong form, surrogate or code past U+10FFFF). */
bool is_utf8(const uint8_t *p, size_t len)
{
	size_t i = 0;
	while (i < len) {
		uint8_t c = p[i];
		size_t more;
		uint32_t cp;
		if (c < 0x80) {
			i++;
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
		if (len - i <= more)
			return false;
		for (size_t k = 1; k <= more; k++) {
			if ((p[i + k] & 0xc0) != 0x80)
				return false;
			cp = cp << 6 | (p[i + k] & 0x3f);
		}
		if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
		    (cp >= 0xd800 && cp <= 0xdfff))
			return false;
		i += more + 1;
	}
	return true;
}

/* Well-formed UTF-8 as a JSON string: quote, backslash and the C0 bytes escaped. */
std::string json_text(const char *p, size_t len)
{
	std::string t = "\"";
	char b[8];
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)p[i];
		if (c == '"' || c == '\\') {
			t += '\\';
			t += (char)c;
		} else if (c < 0x20 || c == 0x7f) {
			snprintf(b, sizeof(b), "\\u%04x", c);
			t += b;
		} else {
			t += (char)c;
		}
	}
	return t + "\"";
}

// Microseconds since the epoch as UTC text: 1500000 splits into 1 second and 500000, giving
// 1970-01-01T00:00:01.500000Z. Zero or less gives "-", which also keeps the remainder from going
// negative.
std::string time_text(int64_t us)
{
	if (us <= 0)
		return "-";
	time_t secs = (time_t)(us / 1000000);
	struct tm tm;
	char b[64];
	gmtime_r(&secs, &tm);
	size_t n = strftime(b, sizeof(b), "%Y-%m-%dT%H:%M:%S", &tm);
	snprintf(b + n, sizeof(b) - n, ".%06dZ", (int)(us % 1000000));
	return b;
}

/* The unrestored leases of an attach, on standard error. */
void report_unrestored(const struct gwcore_lease_pool *pool, bool dropped)
{
	// dropped only picks the wording here; whether the leases are kept was settled at the attach
	// by keep_unrestorable.
	size_t n = gwcore_lease_unrestored_count(pool);
	if (n == 0)
		return;
	fprintf(stderr, "gwpool: %zu lease%s the configuration cannot hold, %s:\n", n,
	        n == 1 ? "" : "s", dropped ? "dropped" : "kept (their addresses held back)");
	for (size_t i = 0; i < n; i++) {
		struct gwcore_lease_unrestored u;
		gwcore_lease_unrestored_at(pool, i, &u);
		fprintf(stderr, "gwpool: lease of %s on %s not restored: %s\n",
		        owner_text(u.lease.owner, u.lease.owner_len).c_str(),
		        lease_text(u.lease.addr).c_str(),
		        u.cause == -1 ? "the pool refused it or gave another address"
		                      : gwcore_lease_strerror(u.cause));
	}
}

/* What follows the six words of a lease that ends: " expires END", or for an address held down
 * " held until END"; nothing for a lease that lives until released. */
std::string end_text(const struct gwcore_lease *l)
{
	if (l->held)
		return " held until " + time_text(l->expires_us);
	if (l->expires_us > 0)
		return " expires " + time_text(l->expires_us);
	return "";
}

int print_lease(const struct gwcore_lease *l, void *)
{
	printf("%s %s %s %s %s %" PRIu64 "%s\n", l->pool, lease_text(l->addr).c_str(),
	       owner_text(l->owner, l->owner_len).c_str(), l->is_static ? "static" : "dynamic",
	       time_text(l->taken_us).c_str(), l->seq, end_text(l).c_str());
	return 0;
}

/*
 * One lease as a JSON object, on a line of its own, into the std::string
 * at out: the owner as a string only when it is well-formed UTF-8 (else
 * null), and always as owner_hex, the exact bytes.
 */
int json_lease(const struct gwcore_lease *l, void *out)
{
	std::string &t = *static_cast<std::string *>(out);
	std::string taken = time_text(l->taken_us), expires = time_text(l->expires_us);
	if (!t.empty())
		t += ",\n";
	t += "{\"pool\":" + json_text(l->pool, strlen(l->pool)) +
	     ",\"address\":" + json_text(lease_text(l->addr).c_str(), lease_text(l->addr).size()) +
	     ",\"owner\":" +
	     (is_utf8(l->owner, l->owner_len) ? json_text((const char *)l->owner, l->owner_len)
	                                      : std::string("null")) +
	     ",\"owner_hex\":\"" + hex_text(l->owner, l->owner_len) + "\"" +
	     ",\"static\":" + (l->is_static ? "true" : "false") +
	     ",\"taken\":" + (taken == "-" ? "null" : "\"" + taken + "\"") +
	     ",\"seq\":" + std::to_string(l->seq) +
	     ",\"expires\":" + (expires == "-" ? "null" : "\"" + expires + "\"") +
	     ",\"held\":" + (l->held ? "true" : "false") + "}";
	return 0;
}

} // namespace

int store_shell(const std::string &uri, const std::string &pool_name, const pool_config &cfg,
                const store_shell_options &opts)
{
	/* The configuration checked before the store is opened (and perhaps created). */
	struct ippool *trial = nullptr;
	std::string why;
	if (build_pool(cfg, &trial, &why) != 0) {
		fprintf(stderr, "gwpool: pool refused: %s\n", why.c_str());
		return exit_finding;
	}
	ippool_free(trial);
	if (cfg.stat && (cfg.stat->addr.len == 4) != (cfg.dyn.addr.len == 4)) {
		fprintf(stderr, "gwpool: a pool with a store holds one address family: "
		                "PREFIX and --static differ\n");
		return exit_finding;
	}
	if (!opts.create && !store_there(uri, true))
		return exit_store;
	struct gwcore_lease_store *store = nullptr;
	int rc = open_store(uri, opts.durability, opts.flush_interval_ms, false, opts.create,
	                    &store);
	if (rc != 0)
		return store_refused(uri, rc, nullptr);

	struct gwcore_lease_pool_config pc = {};
	pc.size = sizeof(pc);
	pc.name = pool_name.c_str();
	pc.dyn = &cfg.dyn;
	pc.stat = cfg.stat ? &*cfg.stat : nullptr;
	pc.flags = cfg.flags;
	pc.blacklist = cfg.blacklist.empty() ? nullptr : cfg.blacklist.data();
	pc.blacklist_size = cfg.blacklist.size();
	pc.keep_unrestorable = opts.drop_unrestorable ? 0 : 1;
	pc.lifetime_s = opts.lifetime_s;
	pc.hold_down_s = opts.hold_down_s;
	struct gwcore_lease_pool *pool = nullptr;
	log_sink_clear();
	rc = gwcore_lease_attach(store, &pc, &pool);
	if (rc == GWCORE_LEASE_EPOOL) {
		/* The pool's own reason, as without a store. */
		fprintf(stderr, "gwpool: pool refused: %s\n", log_sink_reason().c_str());
		gwcore_lease_close(store);
		return exit_finding;
	}
	if (rc != 0) {
		fprintf(stderr, "gwpool: pool %s in %s: %s: %s\n", pool_name.c_str(), uri.c_str(),
		        gwcore_lease_strerror(rc), gwcore_lease_errmsg(store));
		gwcore_lease_close(store);
		return exit_store;
	}
	report_unrestored(pool, opts.drop_unrestorable);
	int status;
	{
		store_backend be(store, pool, opts.lifetime_s || opts.hold_down_s);
		status = run_shell(be, STDIN_FILENO, STDOUT_FILENO, opts.line_buffered) == 0
		                 ? exit_done
		                 : exit_io;
	}
	/*
	 * A storage failure during the session leaves the store failed, which
	 * its flush reports whatever is pending (a failed change in sync mode
	 * leaves nothing pending for the close to fail on): the session then
	 * ends with the store's status, not 0, even when every later line was
	 * answered.
	 */
	rc = gwcore_lease_flush(store, nullptr);
	if (rc != 0) {
		fprintf(stderr, "gwpool: store %s failed: %s: %s\n", uri.c_str(),
		        gwcore_lease_strerror(rc), gwcore_lease_errmsg(store));
		status = exit_store;
	}
	int closed = gwcore_lease_close(store);
	if (closed != 0 && rc == 0) {
		fprintf(stderr, "gwpool: store %s: the last flush failed: %s\n", uri.c_str(),
		        gwcore_lease_strerror(closed));
		status = exit_store;
	}
	return status;
}

int list_leases(const std::string &uri, const std::string &pool_name, bool json)
{
	struct gwcore_lease_store *store = nullptr;
	int rc = open_store(uri, GWCORE_LEASE_SYNC, 0, true, false, &store);
	if (rc != 0)
		return store_refused(uri, rc, nullptr);
	/* The JSON form is written whole or not at all: a listing cut short by a failure
	 * would still be a valid document. */
	std::string leases;
	rc = gwcore_lease_foreach(store, pool_name.empty() ? nullptr : pool_name.c_str(),
	                          json ? json_lease : print_lease, &leases);
	int status = 0;
	if (rc != 0)
		status = store_refused(uri, rc, store);
	else if (json)
		printf("[\n%s%s]\n", leases.c_str(), leases.empty() ? "" : "\n");
	gwcore_lease_close(store);
	if (status == exit_done)
		status = flush_output();
	return status;
}

int list_stats(const std::string &uri)
{
	struct gwcore_lease_store *store = nullptr;
	int rc = open_store(uri, GWCORE_LEASE_SYNC, 0, true, false, &store);
	if (rc != 0)
		return store_refused(uri, rc, nullptr);
	std::vector<struct gwcore_lease_pool_stats> pools;
	rc = gwcore_lease_foreach_pool(
	        store,
	        [](const struct gwcore_lease_pool_stats *st, void *ctx) {
		        static_cast<std::vector<struct gwcore_lease_pool_stats> *>(ctx)->push_back(
		                *st);
		        return 0;
	        },
	        &pools);
	int status = 0;
	if (rc != 0) {
		status = store_refused(uri, rc, store);
	} else {
		uint64_t total = 0;
		for (const auto &p : pools)
			total += p.dynamic_leases + p.static_leases;
		printf("store %s pools=%zu leases=%" PRIu64 "\n", uri.c_str(), pools.size(), total);
		for (const auto &p : pools)
			printf("pool %s family=%d leases=%" PRIu64 " dynamic=%" PRIu64
			       " static=%" PRIu64 " oldest=%s newest=%s%s config=%s\n",
			       p.pool, p.family, p.dynamic_leases + p.static_leases,
			       p.dynamic_leases, p.static_leases, time_text(p.oldest_us).c_str(),
			       time_text(p.newest_us).c_str(), ends_text(p, false).c_str(),
			       p.config);
	}
	gwcore_lease_close(store);
	if (status == exit_done)
		status = flush_output();
	return status;
}

/* A word that starts with "0x" is always the hex form, so that every key reads back. */
std::string owner_text(const uint8_t *owner, size_t len)
{
	bool plain = !(len >= 2 && owner[0] == '0' && owner[1] == 'x');
	for (size_t i = 0; i < len && plain; i++)
		plain = owner[i] >= 0x21 && owner[i] <= 0x7e && owner[i] != '\\';
	if (plain)
		return std::string((const char *)owner, len);
	std::string t = "0x";
	char b[3];
	for (size_t i = 0; i < len; i++) {
		snprintf(b, sizeof(b), "%02x", owner[i]);
		t += b;
	}
	return t;
}

int store_reconcile(const std::string &uri, const std::string &pool_name,
                    const std::string &live_path, bool dry_run)
{
	live_set live;
	std::string why;
	if (!read_live_file(live_path, &live, &why)) {
		fprintf(stderr, "gwpool: %s; nothing released\n", why.c_str());
		return exit_usage;
	}
	if (!store_there(uri, false))
		return exit_store;
	struct gwcore_lease_store *store = nullptr;
	/* A dry run reads only: it runs beside the gateway that holds the store. */
	int rc = open_store(uri, GWCORE_LEASE_SYNC, 0, dry_run, false, &store);
	if (rc != 0)
		return store_refused(uri, rc, nullptr);
	log_sink_clear();
	rc = run_reconcile(store, pool_name, live, dry_run, lease_text);
	int status = exit_done;
	if (rc != 0) {
		fflush(stdout);
		fprintf(stderr, "gwpool: pool %s in %s: %s: %s\n", pool_name.c_str(), uri.c_str(),
		        gwcore_lease_strerror(rc), gwcore_lease_errmsg(store));
		status = exit_store;
	}
	int closed = gwcore_lease_close(store);
	if (closed != 0 && status == exit_done) {
		fprintf(stderr, "gwpool: store %s: the last flush failed: %s\n", uri.c_str(),
		        gwcore_lease_strerror(closed));
		status = exit_store;
	}
	int out = flush_output();
	return status == exit_done ? out : status;
}

int store_check(const std::string &uri, const std::string &pool_name, bool repair)
{
	if (!store_there(uri, false))
		return exit_store;
	struct gwcore_lease_store *store = nullptr;
	int rc = open_store(uri, GWCORE_LEASE_SYNC, 0, !repair, false, &store);
	if (rc != 0)
		return store_refused(uri, rc, nullptr);
	uint64_t findings = 0;
	log_sink_clear();
	rc = run_check(store, pool_name, repair, lease_text, &findings);
	int status = findings ? exit_finding : exit_done;
	if (rc != 0) {
		fflush(stdout);
		fprintf(stderr, "gwpool: check of %s: %s: %s\n", uri.c_str(),
		        gwcore_lease_strerror(rc), gwcore_lease_errmsg(store));
		status = exit_store;
	}
	int closed = gwcore_lease_close(store);
	if (closed != 0 && status != exit_store) {
		fprintf(stderr, "gwpool: store %s: the last flush failed: %s\n", uri.c_str(),
		        gwcore_lease_strerror(closed));
		status = exit_store;
	}
	int out = flush_output();
	return out != exit_done ? out : status;
}

std::string ends_text(const struct gwcore_lease_pool_stats &p, bool lifetimes)
{
	if (!p.lifetime_s && !p.hold_down_s && !p.held && !p.expired)
		return "";
	std::string t = " held=" + std::to_string(p.held) + " expired=" + std::to_string(p.expired);
	if (lifetimes)
		t += " lifetime=" + std::to_string(p.lifetime_s) +
		     " hold_down=" + std::to_string(p.hold_down_s);
	return t;
}

} // namespace gwpool
