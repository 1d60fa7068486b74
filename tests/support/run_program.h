/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/* Running a check program as a child process, for end-to-end tests. */
#ifndef GW_TEST_RUN_PROGRAM_H
#define GW_TEST_RUN_PROGRAM_H

#include <string>
#include <vector>

struct ProgramResult {
	std::string out; /* everything written to standard output */
	std::string err; /* everything written to standard error */
	int exit_status; /* exit status, or -1 when the program did not exit normally */
	int term_signal; /* signal that ended it, or 0 */
};

/* Run path with args (argv[0] is path) and wait for it. Throws when it cannot start. */
ProgramResult run_program(const std::string &path, const std::vector<std::string> &args);

/* Split text into lines without their newlines; a last line without one is kept. */
std::vector<std::string> split_lines(const std::string &text);

#endif
