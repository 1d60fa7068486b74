// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The shell's lines as they come off a pipe: every line gets one answer,
// an over-long line one error and nothing of it runs, however the reads cut
// it; a line with a control byte is refused whole. Each shell is checked: the
// bare pool, the SQLite store and a PostgreSQL node (on a server of the
// test's own).

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pg_server.h"
#include "shell_grammar_cases.h"
#include "run_program.h"

namespace
{

using namespace std::string_literals;

const std::string tool = GWPOOL_PATH;
constexpr size_t max_line = 4096; /* the limit gwpool(1) gives */

std::string read_back(FILE *f)
{
	std::string out;
	char buf[65536];
	ssize_t n;

	lseek(fileno(f), 0, SEEK_SET);
	while ((n = read(fileno(f), buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	return out;
}

/*
 * Run gwpool with args and feed input through a pipe chunk bytes at a time:
 * each chunk is written only once the program has read all of the one
 * before (the pipe is empty), so each of its reads gets one chunk and a line
 * reaches it cut exactly there. A program that stops reading for 20 s fails
 * the test instead of hanging it.
 */
ProgramResult feed(const std::vector<std::string> &args, const std::string &input, size_t chunk)
{
	FILE *out = tmpfile(), *err = tmpfile();
	int in[2];

	if (!out || !err || pipe(in) != 0)
		throw std::runtime_error("tmpfile or pipe failed");
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(tool.c_str()));
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		dup2(in[0], STDIN_FILENO);
		dup2(fileno(out), STDOUT_FILENO);
		dup2(fileno(err), STDERR_FILENO);
		close(in[0]);
		close(in[1]);
		execv(tool.c_str(), argv.data());
		_exit(127);
	}
	close(in[0]);
	void (*old)(int) = signal(SIGPIPE, SIG_IGN);
	bool stalled = false;
	for (size_t at = 0; at < input.size() && !stalled;) {
		ssize_t w = write(in[1], input.data() + at, std::min(chunk, input.size() - at));
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			break; /* it quit */
		at += (size_t)w;
		struct timespec start, now;
		clock_gettime(CLOCK_MONOTONIC, &start);
		for (unsigned polls = 0;; polls++) {
			int queued = 0;
			if (ioctl(in[1], FIONREAD, &queued) != 0 || queued == 0)
				break;
			if (waitpid(pid, nullptr, WNOHANG) != 0) {
				pid = -1; /* it ended without reading the rest */
				break;
			}
			clock_gettime(CLOCK_MONOTONIC, &now);
			if (now.tv_sec - start.tv_sec > 20) {
				stalled = true;
				break;
			}
			/* gwpool takes a byte off the pipe within microseconds: a sleep
			 * per poll (at least 50 us with the timer's slack) would make a
			 * feed of 100 kB a byte at a time last half a minute. Yield first,
			 * sleep only once it has been slow to read. */
			if (polls < 1000)
				sched_yield();
			else
				usleep(20);
		}
		if (pid < 0)
			break;
	}
	close(in[1]);
	signal(SIGPIPE, old);
	ProgramResult r;
	if (stalled)
		kill(pid, SIGKILL);
	int status = 0;
	if (pid > 0)
		waitpid(pid, &status, 0);
	r.exit_status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	r.term_signal = pid > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	r.out = read_back(out);
	r.err = read_back(err);
	fclose(out);
	fclose(err);
	EXPECT_FALSE(stalled) << "gwpool stopped reading its input";
	return r;
}

/* A shell to drive: its arguments, made anew (with a fresh store) for each run. */
struct Shell {
	const char *name;
	std::function<std::vector<std::string>()> args;
	/* Whether release OWNER ADDRESS of an owner holding nothing says so: a PostgreSQL node
	 * answers that the owner does not hold that address (see the grammar table). */
	bool named_release;
};

std::string temp_dir()
{
	char dir[] = "/tmp/gwpool-lines.XXXXXX";
	if (!mkdtemp(dir))
		throw std::runtime_error("mkdtemp failed");
	return dir;
}

std::vector<Shell> shells()
{
	static std::string dir = temp_dir();
	static int stores = 0;
	return {
	        {"pool",
	         [] {
		         return std::vector<std::string>{"shell", "10.0.0.0/24"};
	         },
	         true},
	        {"sqlite",
	         [] {
		         std::string path = dir + "/s" + std::to_string(++stores) + ".db";
		         return std::vector<std::string>{"shell",          "10.0.0.0/24", "--store",
		                                         "sqlite:" + path, "--pool",      "p",
		                                         "--create"};
	         },
	         true},
	        {"postgresql",
	         [] {
		         return std::vector<std::string>{
		                 "shell",  "--store", test_server->fresh_database(),
		                 "--node", "n1",      "--pool",
		                 "p",      "--block", "26",
		                 "--ttl",  "30",      "10.0.0.0/24"};
	         },
	         false},
	};
}

/* A line of exactly len bytes: head, then spaces, then tail (words the shell would run). */
std::string padded(const std::string &head, const std::string &tail, size_t len)
{
	return head + std::string(len - head.size() - tail.size(), ' ') + tail;
}

std::string joined(const std::vector<std::string> &lines)
{
	std::string s;
	for (const auto &l : lines)
		s += l + "\n";
	return s;
}

/*
 * Over-long lines whose tails are commands of their own: were a line cut at
 * the limit or at a read, the tail would run (allocate x or c). Around them,
 * lines that show what ran: the line at exactly the limit runs, and in the
 * end the pool has given out a, b and d only.
 */
TEST(ShellLines, OverlongLineGetsOneErrorAndNothingOfItRuns)
{
	const std::vector<std::pair<std::string, std::string>> script = {
	        {"alloc a", "ok 10.0.0.0"},
	        {padded("find", "alloc x", max_line + 1), "error line too long"},
	        {padded("alloc", "b", max_line), "ok 10.0.0.1"},
	        {padded("alloc", "c", max_line + 1), "error line too long"},
	        {padded("find", "alloc x", 70000), "error line too long"},
	        {padded("find", "alloc c", 3 * max_line + 5), "error line too long"},
	        {"find 10.0.0.2", "none"},
	        {"alloc d", "ok 10.0.0.2"},
	        {"alloc x", "ok 10.0.0.3"},
	        {"alloc c", "ok 10.0.0.4"},
	};
	std::string input;
	std::vector<std::string> want;
	for (const auto &[line, answer] : script) {
		input += line + "\n";
		want.push_back(answer);
	}
	/* The last line, over-long and without its newline, is a line too. */
	input += padded("find", "alloc y", max_line + 2);
	want.push_back("error line too long");

	for (const Shell &sh : shells())
		for (size_t chunk : {(size_t)1, (size_t)7, max_line, input.size()}) {
			SCOPED_TRACE(sh.name + " in chunks of "s + std::to_string(chunk));
			ProgramResult r = feed(sh.args(), input, chunk);
			EXPECT_EQ(r.out, joined(want));
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.exit_status, 0);
		}
}

/*
 * Every C0 byte but tab and newline, and DEL, anywhere in a line: in the
 * command word, in the owner, after the address. The line is refused whole
 * (a NUL does not cut an address short, nothing is allocated); a carriage
 * return is taken only right before the newline.
 */
TEST(ShellLines, ControlBytesRefuseTheLine)
{
	std::vector<char> bytes;
	for (int b = 0; b < 0x20; b++)
		if (b != '\t' && b != '\n')
			bytes.push_back((char)b);
	bytes.push_back((char)0x7f);

	std::string input = "alloc a\n";
	std::vector<std::string> want = {"ok 10.0.0.0"};
	for (char b : bytes) {
		std::vector<std::string> lines = {"fi"s + b + "nd 10.0.0.0", "alloc e"s + b + "e",
		                                  "find 10.0.0.0"s + b + "x", b + "stats"s};
		if (b != '\r') /* else the CR before the newline, which is no part of the line */
			lines.insert(lines.end(), {"alloc e"s + b, "find 10.0.0.0"s + b,
			                           "alloc e 10.0.0.7"s + b});
		for (const std::string &line : lines) {
			input += line + "\n";
			want.push_back("error control character in line");
		}
	}
	/* A CR before the newline is no part of the line; two are. */
	input += "find 10.0.0.0\r\nfind 10.0.0.0\r\r\nalloc f\n";
	want.insert(want.end(),
	            {"found 10.0.0.0 a", "error control character in line", "ok 10.0.0.1"});

	for (const Shell &sh : shells())
		for (size_t chunk : {(size_t)7, input.size()}) {
			SCOPED_TRACE(sh.name + " in chunks of "s + std::to_string(chunk));
			ProgramResult r = feed(sh.args(), input, chunk);
			EXPECT_EQ(r.out, joined(want));
			EXPECT_EQ(r.exit_status, 0);
		}
}

/*
 * release OWNER ADDRESS with an address that is not the owner's: refused
 * with the exact line, and both leases stay as they were (find shows them,
 * the next alloc gets the next member).
 */
TEST(ShellLines, ReleaseOfAnotherOwnersAddressIsRefused)
{
	const std::vector<std::pair<std::string, std::string>> script = {
	        {"alloc a", "ok 10.0.0.0"},
	        {"alloc b", "ok 10.0.0.1"},
	        {"release a 10.0.0.1", "refused -1 Owner does not hold that address"},
	        {"release b 10.0.0.0", "refused -1 Owner does not hold that address"},
	        {"release a 10.0.0.2", "refused -1 Owner does not hold that address"},
	        {"release c 10.0.0.1", "refused -1 Owner holds no address"},
	        {"find 10.0.0.0", "found 10.0.0.0 a"},
	        {"find 10.0.0.1", "found 10.0.0.1 b"},
	        {"alloc c", "ok 10.0.0.2"},
	        {"release b 10.0.0.1", "ok 10.0.0.1"},
	        {"find 10.0.0.1", "none"},
	        {"find 10.0.0.0", "found 10.0.0.0 a"},
	};
	std::string input;
	std::vector<std::string> want;
	for (const auto &[line, answer] : script) {
		input += line + "\n";
		want.push_back(answer);
	}
	for (const Shell &sh : shells()) {
		if (!sh.named_release)
			continue;
		SCOPED_TRACE(sh.name);
		ProgramResult r = feed(sh.args(), input, input.size());
		EXPECT_EQ(r.out, joined(want));
		EXPECT_EQ(r.exit_status, 0);
	}
}

/*
 * The grammar's table through each shell, in order: every line gets its
 * exact answer, the last one quit's. Fed whole and in chunks of 5 bytes, so
 * that the long lines and the control bytes arrive cut.
 */
TEST(ShellLines, TheGrammarTableThroughEveryShell)
{
	const std::vector<grammar_cases::grammar_case> table = grammar_cases::cases();
	std::string input;
	for (const auto &c : table)
		input += c.line + "\n";
	const std::vector<Shell> all = shells();
	ASSERT_EQ(all.size(), (size_t)grammar_cases::shell_kinds);
	for (int k = 0; k < grammar_cases::shell_kinds; k++) {
		std::vector<std::string> want;
		for (const auto &c : table)
			want.push_back(c.by_shell[k].answer);
		for (size_t chunk : {input.size(), (size_t)5}) {
			SCOPED_TRACE(all[k].name + " in chunks of "s + std::to_string(chunk));
			ASSERT_STREQ(all[k].name, grammar_cases::shell_names[k]);
			ProgramResult r = feed(all[k].args(), input, chunk);
			EXPECT_EQ(r.out, joined(want));
			EXPECT_EQ(r.exit_status, 0);
			EXPECT_EQ(r.err, "");
		}
	}
}

} // namespace
