// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include "store_tools.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "store_commands.h"

namespace gwpool
{
namespace
{

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

std::string byte_text(unsigned char c)
{
	char b[8];
	snprintf(b, sizeof(b), "0x%02x", c);
	return b;
}

/* One line of the live file as an owner key; false with why (without the file and line). */
bool owner_of_line(std::string_view line, std::string *owner, std::string *why)
{
	if (line.empty()) {
		*why = "an empty line, not an owner key";
		return false;
	}
	owner->clear();
	if (line.size() >= 2 && line[0] == '0' && line[1] == 'x') {
		/* "0x" starts the hex form always: a key that starts so itself is written in
		 * hex too. */
		std::string_view digits = line.substr(2);
		if (digits.empty() || digits.size() % 2 != 0) {
			*why = "the hex form takes two hex digits a byte after 0x";
			return false;
		}
		for (size_t i = 0; i < digits.size(); i += 2) {
			int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
			if (hi < 0 || lo < 0) {
				*why = "the hex form takes lower-case hex digits (0-9, a-f) after "
				       "0x";
				return false;
			}
			*owner += (char)(hi << 4 | lo);
		}
	} else {
		for (char c : line) {
			unsigned char b = (unsigned char)c;
			if (b < 0x21 || b > 0x7e || b == '\\') {
				*why = "the byte " + byte_text(b) +
				       " stands only in the hex form of a key (0x and two hex "
				       "digits a "
				       "byte)";
				return false;
			}
		}
		owner->assign(line);
	}
	if (owner->size() > GWCORE_LEASE_OWNER_MAX) {
		*why = "an owner key longer than " + std::to_string(GWCORE_LEASE_OWNER_MAX) +
		       " bytes";
		return false;
	}
	return true;
}

struct reconcile_ctx {
	const live_set *live;
	const char *verb;
	addr_text_fn addr_text;
};

int is_alive(const void *owner, size_t len, void *ctx)
{
	const auto *c = static_cast<const reconcile_ctx *>(ctx);
	return c->live->count(std::string((const char *)owner, len)) ? 1 : 0;
}

int report_release(const struct gwcore_lease *l, void *ctx)
{
	const auto *c = static_cast<const reconcile_ctx *>(ctx);
	printf("%s %s %s\n", c->verb, owner_text(l->owner, l->owner_len).c_str(),
	       c->addr_text(l->addr).c_str());
	return 0;
}

struct check_ctx {
	bool repair;
	addr_text_fn addr_text;
};

/* One line of text: a finding's text, whatever the store put in it, stays one line. */
std::string one_line_text(const char *text)
{
	std::string t;
	for (const char *p = text; *p; p++)
		t += (unsigned char)*p < 0x20 || *p == 0x7f ? ' ' : *p;
	return t;
}

int report_finding(const struct gwcore_lease_finding *f, void *ctx)
{
	const auto *c = static_cast<const check_ctx *>(ctx);
	const char *what = !c->repair ? "" : f->repaired ? "repaired: " : "kept: ";
	printf("%s%s\n", what, one_line_text(f->text).c_str());
	return 0;
}

/*
 * A lease that a repair can only drop: the operator says. The question goes
 * to standard error (standard output holds the findings alone); the answer
 * is one line of standard input.
 */
int confirm_drop(const struct gwcore_lease_finding *f, void *ctx)
{
	const auto *c = static_cast<const check_ctx *>(ctx);
	/* The findings so far are out before the question. */
	fflush(stdout);
	fprintf(stderr, "gwpool: %s\ngwpool: drop the lease of %s on %s in pool %s? [y/N] ",
	        one_line_text(f->text).c_str(),
	        owner_text(f->lease.owner, f->lease.owner_len).c_str(),
	        c->addr_text(f->lease.addr).c_str(), f->lease.pool);
	fflush(stderr);
	std::string answer;
	int ch;
	while ((ch = getchar()) != EOF && ch != '\n')
		answer += (char)ch;
	if (!answer.empty() && answer.back() == '\r')
		answer.pop_back();
	/* The answer typed at a terminal ended the question's line; one read from elsewhere
	 * did not. */
	if (ch == EOF || !isatty(STDIN_FILENO))
		fputc('\n', stderr);
	return answer == "y" || answer == "yes" ? 1 : 0;
}

} // namespace

bool read_live_file(const std::string &path, live_set *live, std::string *why)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*why = "--live " + path + ": " + strerror(errno);
		return false;
	}
	/* Read whole before anything is released: a read that fails part way (a folder, an
	 * I/O error) is no live set, and every owner it missed would be released. */
	std::string text;
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			*why = "--live " + path + ": " + strerror(errno);
			close(fd);
			return false;
		}
		if (n == 0)
			break;
		text.append(buf, (size_t)n);
	}
	close(fd);
	std::string_view rest = text;
	size_t number = 0;
	while (!rest.empty()) {
		number++;
		size_t nl = rest.find('\n');
		std::string_view line = rest.substr(0, nl);
		rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
		std::string owner, reason;
		if (!owner_of_line(line, &owner, &reason)) {
			*why = path + ":" + std::to_string(number) + ": " + reason;
			return false;
		}
		live->insert(std::move(owner));
	}
	return true;
}

namespace
{

/* A lease a reconcile would release: one that is no held address and whose owner is gone. */
int report_if_gone(const struct gwcore_lease *l, void *ctx)
{
	if (l->held || is_alive(l->owner, l->owner_len, ctx))
		return 0;
	return report_release(l, ctx);
}

struct pool_probe {
	const std::string *name;
	bool found;
};

int note_pool(const struct gwcore_lease_pool_stats *st, void *ctx)
{
	auto *p = static_cast<pool_probe *>(ctx);
	if (*p->name == st->pool)
		p->found = true;
	return 0;
}

/*
 * The dry run reads the store and attaches nothing: an attach writes (it
 * records the definition, may bound the ends; a PostgreSQL node registers
 * and claims blocks), and a dry run changes nothing. It reports what
 * gwcore_lease_reconcile() would release: every lease that is no held
 * address whose owner is gone.
 */
int dry_reconcile(struct gwcore_lease_store *store, const std::string &pool_name, reconcile_ctx &c)
{
	pool_probe probe{&pool_name, false};
	int rc = gwcore_lease_foreach_pool(store, note_pool, &probe);
	if (rc != 0)
		return rc;
	if (!probe.found) {
		/* Refused as the real run is, with the store's own message; the store
		 * records no such pool, so nothing is attached. */
		struct gwcore_lease_pool *pool = nullptr;
		return gwcore_lease_attach_recorded(store, pool_name.c_str(), &pool);
	}
	return gwcore_lease_foreach(store, pool_name.c_str(), report_if_gone, &c);
}

} // namespace

int run_reconcile(struct gwcore_lease_store *store, const std::string &pool_name,
                  const live_set &live, bool dry_run, addr_text_fn addr_text)
{
	if (dry_run) {
		reconcile_ctx c{&live, "would release", addr_text};
		return dry_reconcile(store, pool_name, c);
	}
	struct gwcore_lease_pool *pool = nullptr;
	int rc = gwcore_lease_attach_recorded(store, pool_name.c_str(), &pool);
	if (rc != 0)
		return rc;
	reconcile_ctx c{&live, dry_run ? "would release" : "released", addr_text};
	return gwcore_lease_reconcile(pool, is_alive, &c, dry_run ? 1 : 0, report_release, &c,
	                              nullptr);
}

int run_check(struct gwcore_lease_store *store, const std::string &pool_name, bool repair,
              addr_text_fn addr_text, uint64_t *findings)
{
	check_ctx c{repair, addr_text};
	return gwcore_lease_check(store, pool_name.empty() ? nullptr : pool_name.c_str(),
	                          repair ? 1 : 0, repair ? confirm_drop : nullptr, report_finding,
	                          &c, findings);
}

} // namespace gwpool
