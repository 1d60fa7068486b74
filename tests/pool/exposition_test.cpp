// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The statistics text with pool labels of every awkward kind, checked by the
// two readers of the format an operator has: Prometheus's own promtool
// ("check metrics", Debian's prometheus package) and python3's
// prometheus_client parser. A well-formed UTF-8 label makes a text both
// accept, whose pool label reads back to the exact bytes; any other label is
// refused with the empty text.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "run_program.h"

namespace
{

using namespace std::string_literals;

const std::string promtool = GWCORE_PROMTOOL;
const std::string python3 = GWCORE_PYTHON3;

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

/* Statistics with a figure in every field, so that every sample is written. */
struct ippool_stats some_stats()
{
	struct ippool_stats st = {};
	st.size = sizeof(st);
	st.dynamic_members = 8;
	st.static_members = 4;
	st.dynamic_in_use = 3;
	st.static_in_use = 1;
	st.dynamic_peak = 5;
	st.static_peak = 1;
	st.allocations = 6;
	st.releases = 2;
	st.release_failures = 1;
	st.refused = 2;
	st.system_failure = 1;
	st.unknown_pdp_address_or_type = 1;
	return st;
}

class Exposition : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char dir[] = "/tmp/gwcore-exposition.XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		dir_ = dir;
	}
	void TearDown() override
	{
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}
	/* text in a file of its own; its path. */
	std::string file_of(const std::string &text)
	{
		std::string path = dir_ + "/metrics" + std::to_string(++files_) + ".txt";
		FILE *f = fopen(path.c_str(), "w");
		EXPECT_NE(f, nullptr);
		if (f) {
			fwrite(text.data(), 1, text.size(), f);
			fclose(f);
		}
		return path;
	}
	std::string dir_;
	int files_ = 0;
};

/* Every sample's pool label as python's parser reads it, in hex, with the samples' count. */
const char reader[] =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "text = open(sys.argv[1], encoding='utf-8', newline='').read()\n"
        "labels = [s.labels['pool'] for f in text_string_to_metric_families(text)\n"
        "          for s in f.samples]\n"
        "print(len(labels), ' '.join(sorted(set(l.encode().hex() for l in labels))))\n";

/* The labels that need every escape of the format, and more of UTF-8. */
const std::vector<std::string> good_labels = {
        "gw1",
        "",
        "quote\"d",
        "\"",
        "back\\slash",
        "\\",
        "ends in a backslash\\",
        "a backslash and an n: \\n",
        "new\nline",
        "\n\n",
        "cr\rtab\tdel\x7f",
        "r\xc3\xa9seau-\xe6\xb1\xa0",
        "\xf0\x9f\x93\xb6 \xf4\x8f\xbf\xbf", /* four-byte sequences, up to U+10FFFF */
        std::string(1000, '"'),              /* the most escapes: the size bound holds */
        std::string(500, '\\') + "n",
};

TEST_F(Exposition, PromtoolAndPythonAcceptEveryUtf8Label)
{
	ASSERT_EQ(access(promtool.c_str(), X_OK), 0)
	        << "promtool (Debian's prometheus package) is needed: sh scripts/setup.sh";
	const struct ippool_stats st = some_stats();
	for (const std::string &label : good_labels) {
		SCOPED_TRACE("label " + hex(label));
		std::vector<char> buf(IPPOOL_STATS_TEXT_SIZE(label.size()));
		int n = ippool_stats_format(&st, label.c_str(), buf.data(), buf.size());
		ASSERT_GT(n, 0);
		std::string path = file_of(std::string(buf.data(), (size_t)n));

		ProgramResult p = run_program(
		        "/bin/sh", {"-c", "exec \"$0\" check metrics <\"$1\"", promtool, path});
		EXPECT_EQ(p.exit_status, 0) << p.out << p.err;
		EXPECT_EQ(p.out + p.err, "");

		ProgramResult py = run_program(python3, {"-c", reader, path});
		EXPECT_EQ(py.exit_status, 0) << py.err;
		EXPECT_EQ(py.out, "14 " + hex(label) + "\n");
	}
}

/*
 * A label that is not UTF-8 would make Prometheus reject the whole scrape:
 * refused with the empty text, whatever the buffer's size.
 */
TEST_F(Exposition, LabelThatIsNotUtf8IsRefused)
{
	const std::vector<std::string> bad_labels = {
	        "\xff",
	        "gw\xfe"
	        "1",
	        "\x80",                                    /* a continuation byte alone */
	        "\xc3",                                    /* cut short at the end */
	        "\xc3(",                                   /* cut short in the middle */
	        "\xe6\xb1",                                /* three bytes, two given */
	        "\xc0\xaf",                                /* overlong */
	        "\xe0\x80\xaf",                            /* overlong */
	        "\xf0\x80\x80\xaf",                        /* overlong */
	        "\xed\xa0\x80",                            /* a surrogate */
	        "\xf4\x90\x80\x80",                        /* past U+10FFFF */
	        "\xf8\x88\x80\x80\x80",                    /* a five-byte form */
	        "r\xc3\xa9seau \xe9",                      /* Latin-1 after UTF-8 */
	        std::string(300, 'a') + "\"\\\n" + "\xff", /* the bad byte last */
	};
	const struct ippool_stats st = some_stats();
	for (const std::string &label : bad_labels) {
		SCOPED_TRACE("label " + hex(label));
		std::vector<char> buf(IPPOOL_STATS_TEXT_SIZE(label.size()) + 4096, 'x');
		EXPECT_EQ(ippool_stats_format(&st, label.c_str(), buf.data(), buf.size()), -1);
		EXPECT_EQ(buf[0], '\0');
		EXPECT_EQ(buf[1], 'x') << "a partial text";
	}
}

} // namespace
