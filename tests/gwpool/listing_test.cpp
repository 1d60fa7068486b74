// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// gwpool leases with owner keys of every awkward kind (spaces, newlines,
// quotes, backslashes, NUL, bytes that are not UTF-8, a key that looks like
// the hex form): the text listing reads back to the exact bytes of each key,
// and the JSON listing is a document python3's json module reads, with the
// same keys.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>
#include "run_program.h"
#include "tool_run.h"

namespace
{

using namespace std::string_literals;

const std::string tool = GWPOOL_PATH;

/* The owner keys, each a case of its own, and whether each is well-formed UTF-8. */
const std::vector<std::pair<std::string, bool>> owners = {
        {"plain", true},
        {"A", true},    /* the bytes the printable key "0x41" would stand for in hex */
        {"0x41", true}, /* printable, but it looks like the hex form */
        {"0x", true},
        {"0X41", true},
        {"with space", true},
        {"new\nline", true},
        {"a\ttab", true},
        {"quote\"d", true},
        {"back\\slash", true},
        {"nul\0byte"s, true},
        {"del\x7f", true},
        {"\xc3\xa9t\xc3\xa9", true}, /* two-byte sequences */
        {"\xf0\x9f\x93\xb6", true},  /* a four-byte sequence */
        {"\xff", false},
        {"\xed\xa0\x80", false},           /* a surrogate */
        {"\xc0\xaf", false},               /* an overlong form */
        {"\xc3", false},                   /* cut short */
        {std::string(128, '\xfe'), false}, /* the longest key */
};

std::string hex(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string t;
	for (unsigned char c : s) {
		t += digits[c >> 4];
		t += digits[c & 15];
	}
	return t;
}

/* A listing's owner word read back: the hex form after "0x", else the word itself. */
std::string owner_of_word(const std::string &w)
{
	if (w.rfind("0x", 0) != 0)
		return w;
	std::string bytes;
	for (size_t i = 2; i + 1 < w.size(); i += 2)
		bytes += (char)std::stoi(w.substr(i, 2), nullptr, 16);
	EXPECT_EQ(w.size() % 2, 0u) << w;
	return bytes;
}

std::vector<std::string> fields(const std::string &line)
{
	std::vector<std::string> f;
	size_t at = 0, sp;
	while ((sp = line.find(' ', at)) != std::string::npos) {
		f.push_back(line.substr(at, sp - at));
		at = sp + 1;
	}
	f.push_back(line.substr(at));
	return f;
}

class Listing : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char dir[] = "/tmp/gwpool-listing.XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		dir_ = dir;
		uri_ = "sqlite:" + dir_ + "/leases.db";

		struct gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.create = 1;
		struct gwcore_lease_store *store = nullptr;
		ASSERT_EQ(gwcore_lease_open(&store, uri_.c_str(), &o), 0);
		struct in46_prefix dyn = {};
		dyn.addr.len = 4;
		inet_pton(AF_INET, "10.0.0.0", &dyn.addr.v4);
		dyn.prefixlen = 24;
		struct gwcore_lease_pool_config pc = {};
		pc.size = sizeof(pc);
		pc.name = "p";
		pc.dyn = &dyn;
		struct gwcore_lease_pool *pool = nullptr;
		ASSERT_EQ(gwcore_lease_attach(store, &pc, &pool), 0);
		for (const auto &[owner, utf8] : owners) {
			struct in46_addr any = {};
			any.len = 4;
			struct gwcore_lease l;
			ASSERT_EQ(gwcore_lease_alloc(pool, owner.data(), owner.size(), &any, 0, &l),
			          0);
			char text[INET_ADDRSTRLEN];
			inet_ntop(AF_INET, &l.addr.v4, text, sizeof(text));
			held_[text] = owner;
			utf8_[owner] = utf8;
		}
		ASSERT_EQ(gwcore_lease_close(store), 0);
	}

	void TearDown() override
	{
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}

	std::string dir_, uri_;
	std::map<std::string, std::string> held_; /* address -> owner key */
	std::map<std::string, bool> utf8_;        /* owner key -> whether UTF-8 */
};

TEST_F(Listing, TextReadsBackToTheExactKeys)
{
	ProgramResult r = run_program(tool, {"leases", "--store", uri_});
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	std::map<std::string, std::string> listed;
	std::vector<std::string> lines = split_lines(r.out);
	EXPECT_EQ(lines.size(), owners.size()) << r.out;
	for (const std::string &line : lines) {
		std::vector<std::string> f = fields(line);
		ASSERT_EQ(f.size(), 6u) << line;
		EXPECT_EQ(f[0], "p");
		EXPECT_EQ(f[3], "dynamic");
		EXPECT_TRUE(listed.emplace(f[1], owner_of_word(f[2])).second) << line;
	}
	EXPECT_EQ(listed, held_);
}

/* The keys that stay themselves in the listing, and the hex form of the others. */
TEST_F(Listing, PlainKeysAsTheyAreTheRestInHex)
{
	const std::map<std::string, std::string> words = {
	        {"plain", "plain"},
	        {"A", "A"},
	        {"0x41", "0x30783431"},
	        {"0x", "0x3078"},
	        {"0X41", "0X41"},
	        {"with space", "0x" + hex("with space")},
	        {"quote\"d", "quote\"d"},
	        {"back\\slash", "0x" + hex("back\\slash")},
	        {"nul\0byte"s, "0x6e756c0062797465"},
	        {"\xff", "0xff"},
	};
	ProgramResult r = run_program(tool, {"leases", "--store", uri_});
	ASSERT_EQ(r.exit_status, 0) << r.err;
	std::map<std::string, std::string> word_of; /* owner key -> its word */
	for (const std::string &line : split_lines(r.out)) {
		std::vector<std::string> f = fields(line);
		ASSERT_EQ(f.size(), 6u) << line;
		word_of[held_[f[1]]] = f[2];
	}
	for (const auto &[owner, word] : words)
		EXPECT_EQ(word_of[owner], word) << hex(owner);
}

/*
 * The JSON listing through python3's json module: every lease with its
 * address, owner_hex the key's exact bytes, owner the key as a string when it
 * is well-formed UTF-8 and null else.
 */
TEST_F(Listing, JsonIsReadByPythonWithTheExactKeys)
{
	ProgramResult r = run_program(tool, {"leases", "--store", uri_, "--json"});
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	static const char reader[] =
	        "import json, sys\n"
	        "doc = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
	        "for l in doc:\n"
	        "    assert set(l) == {'pool', 'address', 'owner', 'owner_hex', 'static', "
	        "'taken',\n"
	        "                      'seq', 'expires', 'held'}, l\n"
	        "    assert l['pool'] == 'p' and l['static'] is False, l\n"
	        "    assert l['expires'] is None and l['held'] is False, l\n"
	        "    assert isinstance(l['seq'], int) and l['taken'].endswith('Z'), l\n"
	        "    o = 'null' if l['owner'] is None else l['owner'].encode('utf-8').hex()\n"
	        "    print(l['address'], l['owner_hex'], o)\n";
	ProgramResult py = run_with_input("/usr/bin/python3", {"-c", reader}, r.out);
	ASSERT_EQ(py.exit_status, 0) << py.err << r.out;
	std::map<std::string, std::string> want, got;
	for (const auto &[address, owner] : held_) {
		want[address] = hex(owner) + " " + (utf8_.at(owner) ? hex(owner) : "null");
	}
	for (const std::string &line : split_lines(py.out)) {
		size_t sp = line.find(' ');
		got[line.substr(0, sp)] = line.substr(sp + 1);
	}
	EXPECT_EQ(got, want);
}

/* An empty store's JSON listing is an empty array; so is one of a pool it does not hold. */
TEST_F(Listing, JsonOfNoLeasesIsAnEmptyArray)
{
	ProgramResult r = run_program(tool, {"leases", "--store", uri_, "--pool", "q", "--json"});
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.out, "[\n]\n");
	ProgramResult py = run_with_input(
	        "/usr/bin/python3", {"-c", "import json, sys; print(json.load(sys.stdin))"}, r.out);
	EXPECT_EQ(py.out, "[]\n");
}

} // namespace
