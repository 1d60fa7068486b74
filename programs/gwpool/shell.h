// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// `gwpool shell`: commands from a file descriptor, one a line, each answered
// with one line. See shell.cpp for the commands and answers.
#ifndef GWPOOL_SHELL_H
#define GWPOOL_SHELL_H

#include <string>
#include <string_view>

#include "backend.h"
#include "shell_grammar.h"

namespace gwpool
{

/*
 * Answer one command line (without its newline) through be: the answer,
 * without its newline, is stored in *answer. Returns false for quit (the
 * answer is then "bye"), else true.
 */
bool answer_line(backend &be, std::string_view line, std::string *answer);

/*
 * Read commands from in_fd until quit or the end of the input and write the
 * answers to out_fd: after each answer when line_buffered, else whenever
 * the input has to be waited for, the buffer is full, and at the end.
 * Returns 0, or 1 when reading or writing failed (reported on standard
 * error).
 */
int run_shell(backend &be, int in_fd, int out_fd, bool line_buffered);

} // namespace gwpool

#endif
