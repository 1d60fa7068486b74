// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include "tool_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Starts a program with fork and execv and talks to it over its standard streams, in one of two
// ways. The one-shot run writes the whole input through a pipe, closes it, waits for the exit and
// only then reads the output back from temporary files. A session keeps two pipes open so that
// lines can be sent and answers read in turn, until it is finished or destroyed. Both build the
// argument vector before the fork; it borrows the caller's strings, which must outlive it.
std::vector<char *> argv_of(const std::string &path, const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(path.c_str()));
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	return argv;
}

std::string read_file(FILE *f)
{
	std::string out;
	char buf[65536];
	ssize_t n;

	// The child wrote through a duplicate of this descriptor, which shares its file offset, so the
	// offset now stands at the end of the output.
	lseek(fileno(f), 0, SEEK_SET);
	while ((n = read(fileno(f), buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	return out;
}

// An exit with 3 returns 3; a death by SIGKILL returns -1 and stores 9 in signal_out, which may be
// null.
int wait_for(pid_t pid, int *signal_out)
{
	int status = 0;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			throw std::runtime_error("waitpid failed");
	}
	if (signal_out)
		*signal_out = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return; /* the program stopped reading (quit): the rest is not wanted */
		p += w;
		n -= (size_t)w;
	}
}

} // namespace

/* Outputs go to temporary files, so the child never blocks on them while input is fed. */
ProgramResult run_with_input(const std::string &path, const std::vector<std::string> &args,
                             const std::string &input)
{
	FILE *out_file = tmpfile();
	FILE *err_file = tmpfile();
	int in[2];

	if (!out_file || !err_file || pipe(in) != 0)
		throw std::runtime_error("tmpfile or pipe failed");
	std::vector<char *> argv = argv_of(path, args);
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		dup2(in[0], STDIN_FILENO);
		dup2(fileno(out_file), STDOUT_FILENO);
		dup2(fileno(err_file), STDERR_FILENO);
		close(in[0]);
		// While the child held a copy of the write end, its standard input would never reach end
		// of file.
		close(in[1]);
		execv(path.c_str(), argv.data());
		_exit(127);
	}
	// With no reader left in the parent, a write after the child has quit fails instead of
	// blocking on a full pipe.
	close(in[0]);
	/* A program that quits early closes its end: no SIGPIPE for the test. */
	void (*old)(int) = signal(SIGPIPE, SIG_IGN);
	write_all(in[1], input.data(), input.size());
	// Must precede the wait: a program that reads to end of file would not exit before this.
	close(in[1]);
	signal(SIGPIPE, old);

	ProgramResult r;
	r.exit_status = wait_for(pid, &r.term_signal);
	r.out = read_file(out_file);
	r.err = read_file(err_file);
	fclose(out_file);
	fclose(err_file);
	return r;
}

Session::Session(const std::string &path, const std::vector<std::string> &args)
{
	int in[2], out[2];

	if (pipe(in) != 0 || pipe(out) != 0)
		throw std::runtime_error("pipe failed");
	std::vector<char *> argv = argv_of(path, args);
	fflush(stdout);
	fflush(stderr);
	pid_ = fork();
	if (pid_ < 0)
		throw std::runtime_error("fork failed");
	if (pid_ == 0) {
		dup2(in[0], STDIN_FILENO);
		// Standard error is not redirected, so it stays the test's own.
		dup2(out[1], STDOUT_FILENO);
		close(in[0]);
		close(in[1]);
		close(out[0]);
		close(out[1]);
		execv(path.c_str(), argv.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	in_ = in[1];
	out_ = out[0];
}

Session::~Session()
{
	// finish() resets pid_ to -1, so a session already finished is not killed or waited for again.
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		finish();
	}
}

void Session::send(const std::string &text)
{
	void (*old)(int) = signal(SIGPIPE, SIG_IGN);
	write_all(in_, text.data(), text.size());
	signal(SIGPIPE, old);
}

std::string Session::answer(int wait_ms)
{
	for (;;) {
		size_t nl = buffered_.find('\n');
		if (nl != std::string::npos) {
			// With "ab\ncd" buffered this returns "ab" and leaves "cd" for a later call to
			// complete.
			std::string line = buffered_.substr(0, nl);
			buffered_.erase(0, nl + 1);
			return line;
		}
		struct pollfd p = {out_, POLLIN, 0};
		if (poll(&p, 1, wait_ms) <= 0)
			return "<none>";
		char buf[4096];
		ssize_t n = read(out_, buf, sizeof(buf));
		if (n <= 0)
			return "<none>";
		buffered_.append(buf, (size_t)n);
	}
}

int Session::finish()
{
	if (in_ >= 0)
		close(in_);
	in_ = -1;
	int rc = pid_ > 0 ? wait_for(pid_, nullptr) : -1;
	pid_ = -1;
	if (out_ >= 0)
		close(out_);
	out_ = -1;
	return rc;
}
