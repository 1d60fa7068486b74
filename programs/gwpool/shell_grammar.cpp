// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The grammar of a shell line (shell_grammar.h). Commands, one a line:
//   alloc OWNER [ADDRESS]  release OWNER [ADDRESS]  find ADDRESS
//   stats  quit
// and a store's only: flush  renew OWNER  reclaim
// A line that breaks a rule is answered with its one error line and changes
// nothing.

#include "shell_grammar.h"

#include <cstring>
#include <vector>

#include <arpa/inet.h>

namespace gwpool
{
namespace
{

bool is_blank(unsigned char c)
{
	return c == ' ' || c == '\t';
}

/* The words of a line; false when it holds a control byte other than a tab. */
bool split_words(std::string_view line, std::vector<std::string_view> *words)
{
	size_t i = 0;

	while (i < line.size()) {
		if (is_blank((unsigned char)line[i])) {
			i++;
			continue;
		}
		size_t start = i;
		for (; i < line.size() && !is_blank((unsigned char)line[i]); i++) {
			unsigned char c = (unsigned char)line[i];
			if (c < 0x20 || c == 0x7f)
				return false;
		}
		words->push_back(line.substr(start, i - start));
	}
	return true;
}

request refuse(std::string why)
{
	request r;
	r.error = std::move(why);
	return r;
}

/* alloc and release: OWNER and an optional ADDRESS; renew: OWNER alone. */
request owner_command(verb cmd, const std::vector<std::string_view> &w, const shell_limits &lim)
{
	if (cmd == verb::renew && w.size() != 2)
		return refuse("error usage: renew OWNER");
	if (w.size() < 2 || w.size() > 3)
		return refuse(cmd == verb::alloc ? "error usage: alloc OWNER [ADDRESS]"
		                                 : "error usage: release OWNER [ADDRESS]");
	if (w[1].size() > lim.max_owner)
		return refuse("error owner longer than " + std::to_string(lim.max_owner) +
		              " bytes");
	if (lim.ascii_owner)
		for (unsigned char c : w[1])
			if (c > '~')
				return refuse(
				        "error owner of characters other than printable ASCII");
	request r;
	if (w.size() == 3) {
		if (!parse_shell_address(w[2], &r.addr))
			return refuse("error bad address");
		r.has_addr = true;
	}
	r.cmd = cmd;
	r.owner = w[1];
	return r;
}

/* A command of no words after it. */
request bare_command(verb cmd, const std::vector<std::string_view> &w)
{
	if (w.size() != 1)
		return refuse("error usage: " + std::string(w[0]));
	request r;
	r.cmd = cmd;
	return r;
}

} // namespace

bool parse_shell_address(std::string_view word, struct in46_addr *out)
{
	char text[INET6_ADDRSTRLEN + 3];
	struct in46_addr a = {};

	if (word.size() >= sizeof(text))
		return false;
	memcpy(text, word.data(), word.size());
	text[word.size()] = '\0';
	if (inet_pton(AF_INET, text, &a.v4) == 1) {
		a.len = 4;
		*out = a;
		return true;
	}
	/* The shell answers with a /64 member as ADDR/64: given back, it names that member. */
	if (word.size() > 3 && word.substr(word.size() - 3) == "/64")
		text[word.size() - 3] = '\0';
	if (inet_pton(AF_INET6, text, &a.v6) != 1)
		return false;
	a.len = 16;
	*out = a;
	return true;
}

request parse_line(std::string_view line, const shell_limits &limits)
{
	std::vector<std::string_view> w;

	/* The limit counts a CR before the newline, as the shells' readers count it. */
	if (line.size() > max_line)
		return refuse("error line too long");
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	if (!split_words(line, &w))
		return refuse("error control character in line");
	if (w.empty())
		return refuse("error empty line");
	if (w[0] == "alloc")
		return owner_command(verb::alloc, w, limits);
	if (w[0] == "release")
		return owner_command(verb::release, w, limits);
	if (w[0] == "find") {
		if (w.size() != 2)
			return refuse("error usage: find ADDRESS");
		request r;
		if (!parse_shell_address(w[1], &r.addr))
			return refuse("error bad address");
		r.cmd = verb::find;
		r.has_addr = true;
		return r;
	}
	if (w[0] == "stats")
		return bare_command(verb::stats, w);
	/* The bare pool knows none of a store's commands: its leases never end. */
	if (w[0] == "flush" && limits.store)
		return bare_command(verb::flush, w);
	if (w[0] == "renew" && limits.store)
		return owner_command(verb::renew, w, limits);
	if (w[0] == "reclaim" && limits.store)
		return bare_command(verb::reclaim, w);
	if (w[0] == "quit")
		return bare_command(verb::quit, w);
	return refuse("error unknown command");
}

} // namespace gwpool
