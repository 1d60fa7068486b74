// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The pool logs the reason of every refusal, once, where it is detected.
// gwpool answers with that reason, so it points the log at a sink that
// keeps the text instead of writing it to standard error.
#ifndef GWPOOL_LOG_SINK_H
#define GWPOOL_LOG_SINK_H

#include <string>

namespace gwpool
{

/*
 * Set up logging once for the process, every pool failure report going to
 * the sink. Returns false when logging cannot be set up (then no reason is
 * known and reasons read "unknown reason").
 */
bool log_sink_open();

/* Forget what was logged so far; call before the pool call whose reason is wanted. */
void log_sink_clear();

/* The last line logged since log_sink_clear(), without its newline; "unknown reason" when none. */
std::string log_sink_reason();

} // namespace gwpool

#endif
