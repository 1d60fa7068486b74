// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The store's thread and the descriptor that tells the caller a job ended.
#include "pg_worker.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

#include <gwcore/lease.h>

namespace gwcore::lease_detail
{

pg_worker::~pg_worker()
{
	stop();
	if (efd_ >= 0)
		::close(efd_);
}

int pg_worker::start(std::string &err)
{
	efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (efd_ < 0) {
		err = std::string("cannot make the store's descriptor: ") + std::strerror(errno);
		return GWCORE_LEASE_ENOMEM;
	}
	try {
		thread_ = std::thread([this] { loop(); });
	} catch (const std::system_error &e) {
		err = std::string("cannot start the store's thread: ") + e.what();
		return GWCORE_LEASE_ENOMEM;
	}
	return 0;
}

void pg_worker::post(std::shared_ptr<pg_job> job)
{
	{
		std::lock_guard<std::mutex> lock(mu_);
		queue_.push_back(std::move(job));
	}
	cv_.notify_one();
}

std::vector<std::shared_ptr<pg_job>> pg_worker::take_finished()
{
	uint64_t n;
	// Drained before the queue is read: a job that ends meanwhile signals
	// again, so none is left unseen behind a quiet descriptor.
	while (efd_ >= 0 && ::read(efd_, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) {
	}
	std::lock_guard<std::mutex> lock(mu_);
	std::vector<std::shared_ptr<pg_job>> out;
	out.swap(finished_);
	return out;
}

void pg_worker::stop()
{
	{
		std::lock_guard<std::mutex> lock(mu_);
		stopping_ = true;
	}
	cv_.notify_one();
	if (thread_.joinable())
		thread_.join();
}

void pg_worker::loop()
{
	for (;;) {
		std::shared_ptr<pg_job> job;
		{
			std::unique_lock<std::mutex> lock(mu_);
			cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
			if (queue_.empty())
				return;
			job = std::move(queue_.front());
			queue_.pop_front();
		}
		job->run();
		{
			std::lock_guard<std::mutex> lock(mu_);
			finished_.push_back(std::move(job));
		}
		uint64_t one = 1;
		// An eventfd's counter cannot overflow from one write per job.
		(void)!::write(efd_, &one, sizeof(one));
	}
}

} // namespace gwcore::lease_detail
