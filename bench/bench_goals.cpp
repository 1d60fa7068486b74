/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 */
#include "bench_goals.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <utility>

#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace gwbench
{
namespace
{

// Totals of the run, shared by goal_row(), note_failure() and print_verdict(). names holds the
// labels of missed goal rows, while failed holds variants with wrong results, which do not add to
// missed.
struct tally {
	int ran = 0;
	int missed = 0;
	std::vector<std::string> names;
	std::vector<std::string> failed;
};

tally &goals()
{
	static tally t;
	return t;
}

std::vector<std::pair<std::string, std::function<void()>>> &added()
{
	// Built on first use, because add_rows() runs from static initializers of other source files,
	// whose order relative to this one is not fixed.
	static std::vector<std::pair<std::string, std::function<void()>>> rows;
	return rows;
}

size_t &column_count()
{
	static size_t n = 0;
	return n;
}

double thread_seconds()
{
	struct timespec ts;
	// CPU time of this thread only, so time spent preempted or in other threads does not count.
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

constexpr int label_width = 50;
constexpr int cell_width = 20;

} // namespace

int round_count()
{
	static int n = [] {
		const char *e = std::getenv("GWBENCH_ROUNDS");
		// atoi() gives 0 for text that is no number, so "abc", "0" and "-3" all end up as 11.
		int v = e && *e ? std::atoi(e) : 11;
		return v > 0 ? v : 11;
	}();
	return n;
}

timings rounds(const std::vector<std::function<void()>> &variants, int nrounds)
{
	const size_t n = variants.size();
	timings t(n);
	for (auto &v : variants)
		v();
	for (int r = 0; r < nrounds; r++) {
		for (size_t j = 0; j < n; j++) {
			// With three variants, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Times are filed
			// under v, not j, so t[v][r] stays round r of variant v, the pairing ratios() needs.
			const size_t v = (j + (size_t)r) % n;
			double start = thread_seconds();
			variants[v]();
			t[v].push_back(thread_seconds() - start);
		}
	}
	return t;
}

std::vector<double> ratios(const timings &t, size_t a, size_t b)
{
	std::vector<double> r;
	if (a >= t.size() || b >= t.size())
		return r;
	for (size_t i = 0; i < t[a].size() && i < t[b].size(); i++) {
		// A round whose divisor measured zero is dropped, so the result can be shorter than the
		// number of rounds.
		if (t[b][i] > 0)
			r.push_back(t[a][i] / t[b][i]);
	}
	return r;
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	// For 1, 2, 4, 8 m is 2 and the result (2 + 4) / 2 = 3; for three values m is 1, the middle
	// one.
	size_t m = v.size() / 2;
	return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void section(const std::string &title)
{
	std::printf(" %s\n", title.c_str());
}

void columns(const std::vector<std::string> &names)
{
	std::printf("  %-*s", label_width, "median of the rounds [lowest, highest]");
	for (const auto &n : names)
		std::printf(" %*s", cell_width, n.c_str());
	std::printf("\n");
	column_count() = names.size();
}

bool goal_row(const std::string &label, const std::vector<cell> &cells, double goal)
{
	bool any = false;
	bool met = true;
	std::printf("  %-*s", label_width, label.c_str());
	for (const cell &c : cells) {
		char buf[64];
		if (c.ratios.empty()) {
			std::snprintf(buf, sizeof(buf), "-");
		} else {
			const double m = median(c.ratios);
			const auto [lo, hi] = std::minmax_element(c.ratios.begin(), c.ratios.end());
			std::snprintf(buf, sizeof(buf), "%.2f [%.2f,%.2f]", m, *lo, *hi);
			any = true;
			// Compares the unrounded median: 1.004 against a goal of 1.00 prints as 1.00 and still
			// misses.
			if (goal > 0 && m > goal)
				met = false;
		}
		std::printf(" %*s", cell_width, buf);
	}
	// Returns before ran is raised, so a row without figures is neither met nor missed in the
	// verdict.
	if (!any) {
		std::printf("   (not run)\n");
		return true;
	}
	if (goal <= 0) {
		std::printf("   (reference)\n");
		return true;
	}
	std::printf("   <= %.2f: %s\n", goal, met ? "met" : "MISSED");
	goals().ran++;
	if (!met) {
		goals().missed++;
		goals().names.push_back(label);
	}
	return met;
}

bool selected(const std::string &name)
{
	std::string f = benchmark::GetBenchmarkFilter();
	bool negate = false;
	// A leading '-' inverts the filter: "-map" selects names without "map", and "-" or "-all"
	// selects nothing.
	if (!f.empty() && f[0] == '-') {
		negate = true;
		f.erase(0, 1);
	}
	if (f.empty() || f == "all" || f == ".")
		return !negate;
	try {
		return std::regex_search(name, std::regex(f)) != negate;
	} catch (const std::regex_error &) {
		// A malformed pattern selects nothing, negated or not.
		return false;
	}
}

int add_rows(const std::string &title, std::function<void()> rows)
{
	added().emplace_back(title, std::move(rows));
	return (int)added().size();
}

void run_added_rows()
{
	// A callback must not call add_rows(): growing the vector would invalidate this loop.
	for (auto &[title, rows] : added()) {
		std::printf("\n");
		section(title + ":");
		rows();
	}
}

void note_failure(const std::string &name)
{
	goals().failed.push_back(name);
}

void print_verdict()
{
	const tally &t = goals();
	if (!t.failed.empty()) {
		std::printf(
		        "\nFAILED: %zu variants gave unexpected results, their figures left out:",
		        t.failed.size());
		for (const auto &n : t.failed)
			std::printf(" %s", n.c_str());
		std::printf("\n");
	}
	// The order matters: a failed variant leaves its cells empty, so missed can be 0 without every
	// goal having been judged.
	if (t.ran == 0)
		std::printf("\nGoals: none ran (the filter left out every row with a goal)\n");
	else if (t.missed == 0 && !t.failed.empty())
		std::printf("\nGoals: %d met, but not judged where variants FAILED (above)\n",
		            t.ran);
	else if (t.missed == 0)
		std::printf("\nGoals: all %d met\n", t.ran);
	else {
		std::printf("\nGoals: %d of %d MISSED:", t.missed, t.ran);
		for (const auto &n : t.names)
			std::printf(" \"%s\"", n.c_str());
		std::printf("\n");
	}
}

bool want_color(int argc, char **argv)
{
	const char flag[] = "--benchmark_color=";
	std::string v = "auto";
	// No break, so a later flag overrides an earlier one.
	for (int i = 1; i < argc; i++)
		if (std::strncmp(argv[i], flag, sizeof(flag) - 1) == 0)
			v = argv[i] + sizeof(flag) - 1;
	if (v == "true" || v == "yes" || v == "always" || v == "1")
		return true;
	if (v == "false" || v == "no" || v == "never" || v == "0")
		return false;
	return isatty(STDOUT_FILENO) != 0;
}

} // namespace gwbench
