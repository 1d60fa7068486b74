// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include "run_program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a program to its end and returns its output, exit status and terminating signal. The child
// writes into two temporary files whose descriptors it inherits, and the parent reads them after
// waitpid() has reported the end. split_lines() cuts such text into lines.
static std::string read_all(int fd)
{
	std::string out;
	char buf[65536];
	ssize_t n;

	// Parent and child share the file offset, which the child's writes have moved to the end.
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	return out;
}

/* Both streams go to temporary files, so a large output never blocks the child. */
ProgramResult run_program(const std::string &path, const std::vector<std::string> &args)
{
	FILE *out_file = tmpfile();
	FILE *err_file = tmpfile();

	if (!out_file || !err_file)
		throw std::runtime_error("tmpfile failed");

	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(path.c_str()));
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		dup2(fileno(out_file), STDOUT_FILENO);
		dup2(fileno(err_file), STDERR_FILENO);
		execv(path.c_str(), argv.data());
		// Reached only when execv() fails. 127 is the shell's status for a command not found, and
		// _exit() skips the parent's exit handlers.
		_exit(127);
	}

	int status = 0;
	/* Only a signal may interrupt the wait; any other error would repeat forever. */
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			throw std::runtime_error("waitpid failed");
	}

	ProgramResult r;
	r.out = read_all(fileno(out_file));
	r.err = read_all(fileno(err_file));
	// A program killed by a signal gives -1 here and the signal's number in term_signal, which is
	// 0 after a normal exit.
	r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	fclose(out_file);
	fclose(err_file);
	return r;
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;

	// A final newline adds no empty line, but an inner one is kept: "a\n\nb\n" gives "a", "" and
	// "b".
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		if (nl == std::string::npos) {
			lines.push_back(text.substr(start));
			break;
		}
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	return lines;
}
