// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <CLI/CLI.hpp>

#include <gwcore/lease.h>

namespace gwpool
{

// Turns a command's words into checked values, in two stages. A command first registers its
// options on command_line, which binds each to the caller's variable, and parse() then fills those
// variables through CLI11 and words its own messages for missing values, repeats and unknown
// words. The free functions after it turn the texts so obtained into numbers, names, times and
// sizes within limits. They report through a false result and a message in why, and leave the
// number they would give unwritten when the text is refused.
int flush_output()
{
	// ferror() also catches a write that failed earlier, when the buffer was flushed midway and
	// this last flush has nothing left to fail on.
	if (fflush(stdout) == 0 && !ferror(stdout))
		return exit_done;
	fprintf(stderr, "gwpool: cannot write the output: %s\n", strerror(errno));
	return exit_io;
}

struct command_line::impl {
	CLI::App app;
	// Told instead of "unexpected argument" when a command that has a positional gets a further
	// word; empty keeps the general message.
	std::string extra_positional;
	/* The message for a missing value, by option name. */
	std::map<std::string, std::string> needs;
	/* Single-valued options, whose repeat is refused, and where their values went. */
	std::vector<std::pair<CLI::Option *, std::string *>> singles;
	std::vector<std::pair<CLI::Option *, std::vector<std::string> *>> multis;
	bool has_positional = false;
};

command_line::command_line(std::string extra_positional) : impl_(new impl)
{
	impl_->extra_positional = std::move(extra_positional);
	/* The unknown words are collected and told by name below, not by CLI11's text. */
	impl_->app.allow_extras();
	/* --help is gwpool's own (the usage of every command). */
	impl_->app.set_help_flag();
}

command_line::~command_line() = default;

void command_line::value(const std::string &name, std::string *out, const std::string &needs)
{
	/* Every occurrence kept, so that a repeat is seen and refused after the parse rather
	 * than the last one taken silently. */
	CLI::Option *o = impl_->app.add_option(name, *out)
	                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
	// The key has to equal what get_name() gives in parse(), so register one spelling, such as
	// "--lifetime". The string behind out is written during parse() and must still exist then.
	impl_->needs[name] = needs.empty() ? name + " needs a value" : needs;
	impl_->singles.emplace_back(o, out);
}

void command_line::values(const std::string &name, std::vector<std::string> *out,
                          const std::string &needs)
{
	// At least one value and no upper bound, so one option can take several words.
	CLI::Option *o = impl_->app.add_option(name, *out)->expected(1, -1);
	impl_->needs[name] = needs;
	impl_->multis.emplace_back(o, out);
}

void command_line::flag(const std::string &name, bool *out)
{
	impl_->app.add_flag(name, *out);
}

void command_line::positional(const std::string &name, std::string *out)
{
	impl_->app.add_option(name, *out);
	impl_->has_positional = true;
}

bool command_line::given(const std::string &name) const
{
	// An unregistered name gives NULL here and so counts as not given, instead of throwing.
	const CLI::Option *o = impl_->app.get_option_no_throw(name);
	return o && o->count() > 0;
}

namespace
{

/* A value CLI11 took that is an option word: the value was missing. */
bool is_option_word(const std::string &v)
{
	// Only words longer than "--" itself count: "--x" does, while "-", "-5" and "--" pass as
	// values.
	return v.size() > 2 && v[0] == '-' && v[1] == '-';
}

} // namespace

bool command_line::parse(const std::vector<std::string> &args, std::string *why)
{
	/* CLI11 takes the words last first. */
	std::vector<std::string> reversed(args.rbegin(), args.rend());
	// ArgumentMismatch derives from ParseError, so its handler has to stay first or the needs
	// messages would not be reached.
	try {
		impl_->app.parse(reversed);
	} catch (const CLI::ArgumentMismatch &e) {
		/* The option came last, without its value: "NAME: ..." names it. */
		std::string what = e.what();
		std::string name = what.substr(0, what.find(':'));
		auto n = impl_->needs.find(name);
		*why = n != impl_->needs.end() ? n->second : what;
		return false;
	} catch (const CLI::ParseError &e) {
		*why = e.what();
		return false;
	}
	// These checks run before the leftover words are looked at: an option that swallowed the next
	// option leaves that one's value stray, and the missing value is the better thing to report.
	for (const auto &[o, out] : impl_->singles) {
		if (o->count() > 1) {
			*why = o->get_name() + " given twice";
			return false;
		}
		/* CLI11 gives a missing value the next word, even an option. */
		if (o->count() == 1 && is_option_word(*out)) {
			*why = impl_->needs[o->get_name()];
			return false;
		}
	}
	for (const auto &[o, out] : impl_->multis)
		if (std::any_of(out->begin(), out->end(), is_option_word)) {
			*why = impl_->needs[o->get_name()];
			return false;
		}
	std::vector<std::string> rest = impl_->app.remaining();
	if (!rest.empty()) {
		const std::string &w = rest.front();
		// A lone "-" is treated as a positional word, not as an option.
		if (w.size() > 1 && w[0] == '-')
			*why = "unknown option " + w;
		else if (impl_->has_positional && !impl_->extra_positional.empty())
			*why = impl_->extra_positional;
		else
			*why = "unexpected argument " + w;
		return false;
	}
	return true;
}

namespace
{

// Looks at the half-open range from..to; an empty range is no number.
bool all_digits(const std::string &s, size_t from, size_t to)
{
	if (from >= to)
		return false;
	for (size_t i = from; i < to; i++)
		if (s[i] < '0' || s[i] > '9')
			return false;
	return true;
}

/* Digits only, at most max; false on anything else or overflow. */
bool decimal(const std::string &s, size_t from, size_t to, uint64_t max, uint64_t *out)
{
	if (!all_digits(s, from, to))
		return false;
	uint64_t v = 0;
	for (size_t i = from; i < to; i++) {
		uint64_t d = (uint64_t)(s[i] - '0');
		// Tests before multiplying, so v never wraps. With max 255 and v 25, digit 5 passes (25 >
		// 25 is false) and digit 6 fails (25 > 24). max must be at least 9, since max - d is
		// unsigned.
		if (v > (max - d) / 10)
			return false;
		v = v * 10 + d;
	}
	*out = v;
	return true;
}

// Milliseconds as seconds without trailing zeros: 1500 gives "1.5", 50 gives "0.05", 2000 gives
// "2".
std::string ms_text(uint64_t ms)
{
	std::string t = std::to_string(ms / 1000);
	if (ms % 1000) {
		char f[8];
		snprintf(f, sizeof(f), ".%03u", (unsigned)(ms % 1000));
		std::string frac = f;
		// Ends before the point, because a nonzero remainder has a nonzero digit.
		while (frac.back() == '0')
			frac.pop_back();
		t += frac;
	}
	return t;
}

} // namespace

bool whole_number(const std::string &option, const std::string &text, uint64_t min, uint64_t max,
                  const std::string &what, uint64_t *out, std::string *why)
{
	uint64_t v = 0;
	// Parsed against the full 64 bits first, so an overflowing text gets the same range message as
	// one merely out of bounds.
	if (decimal(text, 0, text.size(), UINT64_MAX, &v) && v >= min && v <= max) {
		*out = v;
		return true;
	}
	*why = option + " takes " + what + " (" + std::to_string(min) + " to " +
	       std::to_string(max) + "), not " + text;
	return false;
}

bool name_arg(const std::string &option, const std::string &text, size_t max, std::string *why)
{
	bool ok = !text.empty() && text.size() <= max;
	// Bytes above 0x7e fail whether char is signed or not, so max counts plain ASCII characters.
	for (size_t i = 0; ok && i < text.size(); i++)
		ok = text[i] > ' ' && text[i] <= '~';
	if (!ok)
		*why = option + " takes a name of 1 to " + std::to_string(max) +
		       " printable characters without spaces, not " + text;
	return ok;
}

bool seconds_as_ms(const std::string &option, const std::string &text, uint64_t min_ms,
                   uint64_t max_ms, uint64_t *out, std::string *why)
{
	size_t dot = text.find('.');
	size_t whole_end = dot == std::string::npos ? text.size() : dot;
	uint64_t whole = 0, frac = 0;
	// The bound leaves room for whole * 1000 + 999 below without wrapping. Digits are needed
	// before the point, so ".5" is refused.
	bool ok = decimal(text, 0, whole_end, UINT64_MAX / 1000 - 1, &whole);
	if (ok && dot != std::string::npos) {
		size_t digits = text.size() - dot - 1;
		ok = digits >= 1 && digits <= 3 && decimal(text, dot + 1, text.size(), 999, &frac);
		// Scales the fraction to thousandths: "1.5" has one digit, so 5 becomes 500 and the result
		// is 1500; "1.05" gives 1050.
		for (size_t i = digits; ok && i < 3; i++)
			frac *= 10;
	}
	uint64_t ms = whole * 1000 + frac;
	if (ok && ms >= min_ms && ms <= max_ms) {
		*out = ms;
		return true;
	}
	*why = option + " takes a number of seconds (" + ms_text(min_ms) + " to " +
	       ms_text(max_ms) + ", at most three decimals), not " + text;
	return false;
}

bool byte_size(const std::string &option, const std::string &text, uint64_t *out, std::string *why)
{
	static const std::string units = "KMGT";
	const uint64_t max = (uint64_t)1 << 63;
	size_t end = text.size();
	unsigned shift = 0;
	if (end > 0) {
		size_t u = units.find(text[end - 1]);
		if (u != std::string::npos) {
			// K, M, G and T shift by 10, 20, 30 and 40 bits; lower case is not taken.
			shift = 10 * (unsigned)(u + 1);
			end--;
		}
	}
	uint64_t v = 0;
	// Shifting the limit down instead of the value up keeps v << shift at 2^63 or less: "4K" gives
	// 4096, and "8388608T" is the largest T size accepted. A unit alone leaves no digits and
	// fails.
	if (decimal(text, 0, end, max >> shift, &v) && v >= 1) {
		*out = v << shift;
		return true;
	}
	*why = option + " takes a size in bytes (1 to 2^63, or with K, M, G or T), not " + text;
	return false;
}

// Call after cl.parse(), since given() decides which texts are read. An option not given leaves 0.
bool lifetimes_arg(const command_line &cl, const std::string &lifetime,
                   const std::string &hold_down, uint32_t *lifetime_s, uint32_t *hold_down_s,
                   std::string *why)
{
	uint64_t v = 0;
	*lifetime_s = 0;
	*hold_down_s = 0;
	/* A lifetime of 0 would be no lifetime: not given, rather than given as nothing. */
	if (cl.given("--lifetime")) {
		if (!whole_number("--lifetime", lifetime, 1, GWCORE_LEASE_LIFETIME_MAX,
		                  "a number of seconds", &v, why))
			return false;
		*lifetime_s = (uint32_t)v;
	}
	if (cl.given("--hold-down")) {
		// Here 0 is accepted, and the result is the same as without the option.
		if (!whole_number("--hold-down", hold_down, 0, GWCORE_LEASE_HOLD_DOWN_MAX,
		                  "a number of seconds", &v, why))
			return false;
		*hold_down_s = (uint32_t)v;
	}
	return true;
}

} // namespace gwpool
