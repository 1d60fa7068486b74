/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 */
/*
 * Goals and ratios of `make bench`, for every benchmark file under bench/.
 *
 * A ratio is taken round by round: rounds() runs a set of variants one after
 * another over the same work, in an order that rotates from round to round,
 * and gives each variant's CPU time (of this thread) in each round. Both
 * sides of a ratio thus share the machine's state of that moment, which a
 * quotient of two medians measured minutes apart does not. A row prints,
 * per column, the median of its per-round ratios with their range; with a
 * goal it ends in met or MISSED, judged by the medians.
 *
 * Another source file of gwbench (listed in bench/CMakeLists.txt), or a
 * program of its own that links gwcore_bench_goals and calls run_added_rows() and
 * print_verdict() at its end, adds its rows at start-up; gwbench prints them
 * after its own, each under its title:
 *
 *   static const int my_rows = gwbench::add_rows("IPv6 blacklist", [] {
 *           if (!gwbench::selected("blacklist6/pool") || !gwbench::selected("blacklist6/plain"))
 *                   return;                       // --benchmark_filter leaves it out
 *           gwbench::timings t = gwbench::rounds({[&] { run_pool(); }, [&] { run_plain(); }});
 *           gwbench::columns({"n = 1000"});
 *           gwbench::goal_row("ippool_new / plain", {{"n = 1000", gwbench::ratios(t, 0, 1)}}, 1.5);
 *   });
 *
 * print_verdict() then counts every goal row of the run, theirs included,
 * and says so when the filter left no goal to judge.
 */
#ifndef GW_BENCH_GOALS_H
#define GW_BENCH_GOALS_H

#include <functional>
#include <string>
#include <vector>

namespace gwbench
{

/* CPU seconds of each variant (outer index) in each round (inner index). */
using timings = std::vector<std::vector<double>>;

/* Rounds per measurement: GWBENCH_ROUNDS from the environment, else 11. */
int round_count();

/*
 * One untimed round to warm caches and pages, then nrounds rounds of every
 * variant, in an order rotated by one each round. Returns their times.
 */
timings rounds(const std::vector<std::function<void()>> &variants, int nrounds = round_count());

/* The per-round ratios t[a] / t[b]; empty when either has no rounds. */
std::vector<double> ratios(const timings &t, size_t a, size_t b);

/* The median of v (0 when empty). */
double median(std::vector<double> v);

/* One column of a row: its name (e.g. "2^20") and the per-round ratios (empty: not run). */
struct cell {
	std::string column;
	std::vector<double> ratios;
};

/* A heading above the rows that follow. */
void section(const std::string &title);

/* The header line of a table with these columns. */
void columns(const std::vector<std::string> &names);

/*
 * One row over the columns last given to columns(): each cell's median
 * ratio and its range over the rounds, "-" for a cell not run. With goal > 0
 * the row ends in met (every median at most goal) or MISSED and counts as a
 * goal that ran when any cell ran; without, it is a reference figure.
 * Returns false only for a goal missed.
 */
bool goal_row(const std::string &label, const std::vector<cell> &cells, double goal);

/* Whether --benchmark_filter (as parsed by Google Benchmark) selects name. */
bool selected(const std::string &name);

/* Rows of another file, run after this program's own. Returns a dummy for a static initializer. */
int add_rows(const std::string &title, std::function<void()> rows);

/* Run the rows that add_rows() registered, each under its title. */
void run_added_rows();

/*
 * A variant whose results were wrong (printed by the caller): its figures
 * are left out, and the verdict says so instead of "all met".
 */
void note_failure(const std::string &name);

/* The closing line: every goal met, some MISSED (how many), or no goal ran. */
void print_verdict();

/*
 * Colour as --benchmark_color asks (the last one given counts): true, yes,
 * always or 1 for colour, false, no, never or 0 for none; by default
 * ("auto") colour only when standard output is a terminal, so a redirected
 * run has no escape codes.
 */
bool want_color(int argc, char **argv);

} // namespace gwbench

#endif /* GW_BENCH_GOALS_H */
