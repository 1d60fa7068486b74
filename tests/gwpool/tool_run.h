// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Running gwpool as a user does: arguments, standard input, and what comes
// back on standard output and standard error.
#ifndef GW_TEST_TOOL_RUN_H
#define GW_TEST_TOOL_RUN_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "run_program.h"

/* Run path with args, input fed to its standard input through a pipe; wait for it. */
ProgramResult run_with_input(const std::string &path, const std::vector<std::string> &args,
                             const std::string &input);

/*
 * A program driven one line at a time through pipes: send a line, wait for
 * its answer. A wait gives up after wait_ms (then the answer is "<none>"),
 * so a program that keeps its answer back fails the test instead of
 * hanging it.
 */
class Session
{
      public:
	Session(const std::string &path, const std::vector<std::string> &args);
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	void send(const std::string &text);
	std::string answer(int wait_ms = 10000);
	/* Close its input and wait: the exit status, or -1. */
	int finish();

      private:
	pid_t pid_ = -1;
	int in_ = -1;
	int out_ = -1;
	std::string buffered_;
};

#endif
