// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The thread of a postgresql:// store: it runs the engine's blocking calls
// (a batch, a tick, an open or a close of a node) one job after another, so
// that the caller's thread never waits on the network. A finished job is
// handed back through a queue and signalled on an eventfd, which the caller
// polls. Never installed.
#ifndef GW_LEASE_PG_WORKER_H
#define GW_LEASE_PG_WORKER_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gwcore::lease_detail
{

// One piece of work for the store's thread. run() is called there, once; the
// job's fields are the caller's again once it is handed back finished.
struct pg_job {
	virtual ~pg_job() = default;
	virtual void run() = 0;
};

class pg_worker
{
      public:
	pg_worker() = default;
	pg_worker(const pg_worker &) = delete;
	pg_worker &operator=(const pg_worker &) = delete;
	~pg_worker();

	// Make the eventfd and start the thread. Results: 0, or
	// GWCORE_LEASE_ENOMEM with why in err.
	int start(std::string &err);
	// Queue a job; jobs run in the order posted.
	void post(std::shared_ptr<pg_job> job);
	// The jobs finished since the last call, oldest first; the eventfd is
	// drained, so that it is readable again only when another job ends.
	std::vector<std::shared_ptr<pg_job>> take_finished();
	// Readable while finished jobs wait to be taken; -1 before start().
	int fd() const
	{
		return efd_;
	}
	// Run what is queued, then end the thread. Idempotent.
	void stop();

      private:
	void loop();

	std::mutex mu_;
	std::condition_variable cv_;
	std::deque<std::shared_ptr<pg_job>> queue_;
	std::vector<std::shared_ptr<pg_job>> finished_;
	bool stopping_ = false;
	std::thread thread_;
	int efd_ = -1;
};

} // namespace gwcore::lease_detail

#endif // GW_LEASE_PG_WORKER_H
