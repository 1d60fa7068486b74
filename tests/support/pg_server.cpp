// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include "pg_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "run_program.h"

#ifndef GW_PG_SERVER_SH
#error "GW_PG_SERVER_SH names tests/support/pg-server.sh"
#endif

namespace
{

// Drives a private PostgreSQL server by running a shell script for each change of its state and
// psql for each query. The constructor keeps the folder that the script prints, and later script
// calls, socket paths and URIs are built from it. A GoogleTest environment, registered during
// static initialization, creates the shared instance before the first test and deletes it after
// the last.
ProgramResult sh(const std::vector<std::string> &args)
{
	return run_program("/bin/sh", args);
}

std::string first_line(const std::string &s)
{
	// Without a newline, find gives npos and substr returns the whole string.
	return s.substr(0, s.find('\n'));
}

class SharedServer : public ::testing::Environment
{
      public:
	void SetUp() override
	{
		test_server = new PgServer();
	}
	void TearDown() override
	{
		delete test_server;
		test_server = nullptr;
	}
};

const auto *shared_server = ::testing::AddGlobalTestEnvironment(new SharedServer);

} // namespace

PgServer *test_server = nullptr;

PgServer::PgServer()
{
	ProgramResult r = sh({GW_PG_SERVER_SH, "start", std::to_string(getpid())});
	if (r.exit_status != 0)
		throw std::runtime_error(
		        "the PostgreSQL server of the test could not be started: " + r.err);
	dir_ = first_line(r.out);
	uri_ = "postgresql:///gw?host=" + dir_ + "/sock&user=gw";
}

PgServer::~PgServer()
{
	stop();
}

void PgServer::stop()
{
	// An empty dir_ marks a stopped server, so the destructor does nothing more after an explicit
	// stop().
	if (!dir_.empty())
		sh({GW_PG_SERVER_SH, "stop", dir_});
	dir_.clear();
}

void PgServer::control(const char *what)
{
	ProgramResult r = sh({GW_PG_SERVER_SH, what, dir_});
	if (r.exit_status != 0)
		throw std::runtime_error(std::string("pg-server.sh ") + what + ": " + r.err);
}

void PgServer::halt()
{
	control("halt");
}

void PgServer::crash()
{
	control("crash");
}

void PgServer::resume()
{
	control("resume");
}

void PgServer::crash_restart()
{
	control("restart");
}

void PgServer::pause()
{
	control("pause");
}

void PgServer::proceed()
{
	control("continue");
}

std::string PgServer::fresh_database()
{
	// Counting up first makes the names t1, t2 and so on; a failed CREATE still uses up its
	// number.
	std::string name = "t" + std::to_string(++databases_);
	sql("CREATE DATABASE " + name);
	return "postgresql:///" + name + "?host=" + dir_ + "/sock&user=gw";
}

std::vector<std::string> PgServer::sql(const std::string &query, const std::string &db) const
{
	// -X skips psqlrc, whose settings could alter the output; -At prints bare rows without headers
	// or padding.
	ProgramResult r = run_program("/usr/bin/psql", {"-X", "-At", "-h", dir_ + "/sock", "-U",
	                                                "gw", "-d", db, "-c", query});
	if (r.exit_status != 0)
		throw std::runtime_error("psql: " + r.err);
	return split_lines(r.out);
}
