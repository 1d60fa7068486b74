// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Pieces of the tests of misuse: the exact text a checked build prints for
// a handle, as a death test's pattern, and a gate that holds a thread inside
// a library call (in a callback the call makes) until the test has made a
// second thread enter the same handle.
#ifndef GW_TEST_MISUSE_H
#define GW_TEST_MISUSE_H

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// text as a POSIX extended pattern that matches exactly it.
inline std::string exactly(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
			out += '\\';
		out += c;
	}
	return out;
}

// The line a checked build prints for handle (as %p shows it) in func.
inline std::string misuse_line(const char *func, const char *kind, const void *handle,
                               const std::string &what)
{
	char addr[32];
	std::snprintf(addr, sizeof(addr), "%p", handle);
	return exactly(std::string("gwcore: ") + func + ": " + kind + " " + addr + " " + what +
	               "\n");
}

// One thread holds (inside a callback) until the end of the process; another
// waits until it holds.
class Gate
{
      public:
	// Called inside the library call: says so, then never returns.
	[[noreturn]] void hold()
	{
		std::unique_lock<std::mutex> g(m_);
		inside_ = true;
		cv_.notify_all();
		for (;;)
			cv_.wait(g);
	}
	void wait_until_held()
	{
		std::unique_lock<std::mutex> g(m_);
		cv_.wait(g, [this] { return inside_; });
	}

      private:
	std::mutex m_;
	std::condition_variable cv_;
	bool inside_ = false;
};

// How a child ran: its wait status, its standard error, and what it said
// through the descriptor given to its body (the addresses of handles it made).
struct Ending {
	int status = 0;
	std::string err, said;
	bool aborted() const
	{
		return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
	}
};

// body(say_fd) in a child process of its own (ended by SIGALRM after
// seconds, so that a call that does not abort cannot hang the test); for
// handles made inside the child, whose addresses the parent learns from
// what the child says.
inline Ending run_to_end(const std::function<void(int say_fd)> &body, unsigned seconds = 20)
{
	int err[2], say[2];
	Ending e;
	if (pipe(err) != 0 || pipe(say) != 0)
		std::abort();
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		std::abort();
	if (pid == 0) {
		dup2(err[1], 2);
		close(err[0]);
		close(say[0]);
		alarm(seconds);
		body(say[1]);
		_exit(0);
	}
	close(err[1]);
	close(say[1]);
	char buf[4096];
	ssize_t n;
	while ((n = read(err[0], buf, sizeof(buf))) > 0)
		e.err.append(buf, size_t(n));
	while ((n = read(say[0], buf, sizeof(buf))) > 0)
		e.said.append(buf, size_t(n));
	close(err[0]);
	close(say[0]);
	waitpid(pid, &e.status, 0);
	return e;
}

// A handle's address as %p shows it, said on fd; "" for the parent.
inline void say_handle(int fd, const void *handle)
{
	char addr[32];
	int n = std::snprintf(addr, sizeof(addr), "%p", handle);
	if (write(fd, addr, size_t(n)) != n)
		_exit(3);
}

// Death tests that fork at the statement ("fast" style): the child has the
// parent's handles at the same addresses, so the message, which names the
// handle by its address, is known exactly in the parent. The parent has no
// other thread when it forks; the second thread is started in the child.
class ForkedDeathTest : public testing::Test
{
      protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "fast");
	}
};

#endif
