// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool's command lines, read with CLI11, and the exit statuses that every
// command shares (the table of gwpool(1)'s EXIT STATUS).
//
// CLI11 splits the words: options and their values (also --name=value), the
// positional PREFIX, what is unknown. The values are taken as text and
// converted here, as CLI11's own conversion of numbers takes octal and
// hexadecimal (a prefix length of 010 would be 8), wraps a negative number
// into an unsigned one, and lets nan through a range check. Every number is
// decimal and range-checked, every single-valued option given once; a bad
// line is told in one message that names the option.
#ifndef GWPOOL_COMMAND_LINE_H
#define GWPOOL_COMMAND_LINE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gwpool
{

/* Exit statuses, the same in every command. */
enum exit_status {
	exit_done = 0,
	/* A finding: the pool configuration was refused (plan's verdict; shell does not start), or
	 * check found something wrong in the store (repaired or not). */
	exit_finding = 1,
	/* Bad usage: the command line is wrong (what is wrong and a usage line on stderr). */
	exit_usage = 2,
	/* The store refused or failed: not opened, not a store, held, unreachable, a change or
	 * the last flush failed. */
	exit_store = 3,
	/* Reading the commands or writing the answers or listings failed. */
	exit_io = 4,
};

/*
 * Flush standard output: exit_done, or exit_io with the reason on standard
 * error (a full disk, a closed pipe), so that output lost is never status 0.
 */
int flush_output();

/* The options of one command and its positional PREFIX, parsed by CLI11. */
class command_line
{
      public:
	/*
	 * extra_positional: the message for a second positional word ("" takes
	 * "unexpected argument WORD").
	 */
	explicit command_line(std::string extra_positional = "");
	~command_line();
	command_line(const command_line &) = delete;
	command_line &operator=(const command_line &) = delete;

	/* A single-valued option; needs is the message when its value is missing. */
	void value(const std::string &name, std::string *out, const std::string &needs = "");
	/* An option taking one or more words up to the next option, given any number of times. */
	void values(const std::string &name, std::vector<std::string> *out,
	            const std::string &needs);
	void flag(const std::string &name, bool *out);
	/* The positional word (PREFIX); empty when not given. */
	void positional(const std::string &name, std::string *out);

	/* Parse args (the words after the command); false with why set. */
	bool parse(const std::vector<std::string> &args, std::string *why);
	/* Whether the option was given (after parse). */
	bool given(const std::string &name) const;

      private:
	struct impl;
	std::unique_ptr<impl> impl_;
};

/*
 * A decimal whole number in [min, max] (digits only, no sign): true with
 * *out set, or false with why "OPTION takes WHAT (MIN to MAX), not TEXT".
 */
bool whole_number(const std::string &option, const std::string &text, uint64_t min, uint64_t max,
                  const std::string &what, uint64_t *out, std::string *why);

/*
 * A decimal number of seconds (digits, optionally a point and up to three
 * more) as milliseconds in [min_ms, max_ms]; false with why as whole_number().
 */
bool seconds_as_ms(const std::string &option, const std::string &text, uint64_t min_ms,
                   uint64_t max_ms, uint64_t *out, std::string *why);

/*
 * A name as the stores take it (a pool, a node): 1 to max bytes, each
 * printable ASCII other than space; false with why "OPTION takes a name of 1
 * to MAX printable characters without spaces, not TEXT".
 */
bool name_arg(const std::string &option, const std::string &text, size_t max, std::string *why);

/*
 * A size in bytes: a decimal number with an optional K, M, G or T (powers of
 * 1024), from 1 byte up to 2^63; false with why as whole_number().
 */
bool byte_size(const std::string &option, const std::string &text, uint64_t *out, std::string *why);

/*
 * --lifetime and --hold-down of a shell over a store, as cl parsed them into
 * lifetime and hold_down: whole seconds within the store's ranges (a
 * lifetime of 1 to GWCORE_LEASE_LIFETIME_MAX, a hold-down of 0 to
 * GWCORE_LEASE_HOLD_DOWN_MAX), 0 for an option not given. False with why as
 * whole_number().
 */
bool lifetimes_arg(const command_line &cl, const std::string &lifetime,
                   const std::string &hold_down, uint32_t *lifetime_s, uint32_t *hold_down_s,
                   std::string *why);

} // namespace gwpool

#endif
