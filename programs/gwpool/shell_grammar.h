// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The grammar of a `gwpool shell` line, one for every shell (the bare pool,
// the SQLite store, a PostgreSQL node): each shell parses its lines here and
// acts on the request, so that a line means the same and is refused with the
// same error line whatever stands behind the shell.
#ifndef GWPOOL_SHELL_GRAMMAR_H
#define GWPOOL_SHELL_GRAMMAR_H

#include <cstddef>
#include <string>
#include <string_view>

#include <gwcore/in46_addr.h>

namespace gwpool
{

/* The longest command line, without its newline; a longer one is answered "error line too long". */
constexpr size_t max_line = 4096;

/* What a shell's backend accepts beyond the grammar itself. */
struct shell_limits {
	size_t max_owner; /* the longest owner, in bytes */
	bool ascii_owner; /* owners only of printable ASCII (a store that keeps them as text) */
	bool store;       /* whether the shell knows a store's commands: flush, renew, reclaim */
};

enum class verb { error, alloc, release, find, stats, flush, renew, reclaim, quit };

/* One line parsed: a command with its words checked, or the line's error. */
struct request {
	verb cmd = verb::error;
	std::string_view owner; /* alloc, release and renew: a view into the line */
	bool has_addr = false;  /* alloc and release: an ADDRESS was given; find: always */
	struct in46_addr addr = {};
	std::string error; /* verb::error: the whole answer line, "error ..." */
};

/*
 * Parse one line (without its newline; a CR before it is ignored, but counts
 * towards max_line). Words are separated by spaces and tabs; any other
 * control byte refuses the line.
 */
request parse_line(std::string_view line, const shell_limits &limits);

/* A numeric IPv4 or IPv6 address, an IPv6 one also as the shell writes a /64 member ("ADDR/64"). */
bool parse_shell_address(std::string_view word, struct in46_addr *out);

} // namespace gwpool

#endif
