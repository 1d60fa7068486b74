// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite backend as its parts share it: one file in WAL mode,
// synchronous=FULL, so that a commit returns only after the write-ahead log
// is synced. One writer per file: the store takes an exclusive flock() on
// the database file for as long as it is open (readers of other processes,
// such as `gwpool leases`, read the last committed state without it).
// sqlite_open.cpp opens and checks the file before SQLite writes to it,
// sqlite_files.cpp keeps the process's descriptors of the files,
// sqlite_schema.cpp checks, creates and migrates the schema,
// sqlite_backend.cpp runs the statements. Never installed.
#ifndef GW_LEASE_SQLITE_BACKEND_H
#define GW_LEASE_SQLITE_BACKEND_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>
#include <sys/types.h>

#include "backend.h"
#include "sqlite_log.h"

namespace gwcore::lease_detail
{

// "gwls" in the file header: a SQLite file of ours, not another program's.
inline constexpr int application_id = 0x67776c73;
// The schema this code writes; a file of version 1 or 2 is brought to it at
// its first open for writing, a file of a newer one is refused.
inline constexpr int schema_version = 4;
// The work a change earns its pool's compaction (sqlite_compact.cpp): a
// pass over L leases ends within about L/3 changes, so the change log holds
// at most about 2L/3 changes (the pass's and the one before it).
inline constexpr uint64_t credit_per_change = 3;
// The most leases a chunk of a migrated snapshot holds.
inline constexpr uint32_t chunk_records = 4096;

// A file's key in the registry of the process's descriptors: its device and inode.
using file_key = std::pair<dev_t, ino_t>;

// A prepared statement, finalized with its owner.
struct stmt {
	sqlite3_stmt *s = nullptr;
	~stmt()
	{
		sqlite3_finalize(s);
	}
};

class sqlite_backend final : public backend
{
      public:
	~sqlite_backend() override
	{
		for (stmt *st : {&seq_, &begin_, &commit_, &rollback_, &log_ins_, &chunk_ins_,
		                 &snap_put_, &chunk_del_, &log_del_, &log_nth_, &version_q_})
			sqlite3_finalize(st->s), st->s = nullptr;
		sqlite3_close_v2(db_);
		// Only after SQLite closed the file, and only by the last store of
		// the process on it.
		release_file();
	}

	int open(const std::string &path, const gwcore_lease_options &opts);
	int open_file(const std::string &path, const gwcore_lease_options &opts);

	int last_seq(uint64_t &seq) override;
	int find_pool(std::string_view name, stored_pool &pool, bool &found) override;
	int put_pool(stored_pool &pool) override;
	uint64_t leases_hint(int64_t pool_id) override;
	int load_leases(int64_t pool_id,
	                const std::function<int(const stored_lease &)> &fn) override;
	int begin() override;
	int insert(int64_t pool_id, const stored_lease &lease) override;
	int erase(int64_t pool_id, std::string_view owner) override;
	int update(int64_t pool_id, const stored_lease &lease) override;
	int set_seq(uint64_t seq) override;
	int commit() override;
	int rollback() override;
	int each_pool(const std::function<int(const stored_pool &)> &fn) override;
	int each_lease(int64_t pool_id,
	               const std::function<int(const stored_lease &)> &fn) override;
	void set_source(const lease_source *source) override
	{
		source_ = source;
	}
	int compact_all(bool shrink) override;
	log_figures figures() const override;

      private:
	// A pool's change log and snapshot as this writer keeps them
	// (sqlite_compact.cpp). Invariants: every change of the pool up to
	// through is in generation gen's chunks; every later one is in the log,
	// log_changes of them; a pass (active) writes generation next_gen from
	// position cursor on, and once it reaches the last position, its
	// chunks hold every change up to start_seq.
	struct pool_log {
		int64_t gen = 0;
		uint64_t through = 0, chunks = 0, leases = 0;
		uint64_t log_changes = 0;
		int64_t next_gen = 1;
		bool active = false;
		uint64_t start_seq = 0, changes_at_start = 0, cursor = 0;
		uint64_t pass_chunks = 0, pass_leases = 0;
		// Work the pool's changes earned for the pass (units, see
		// sqlite_compact.cpp).
		uint64_t credit = 0;
		// Passes this handle completed.
		uint64_t passes = 0;
		// Rows to delete: generations other than gen (each with its next
		// chunk, its end and what deleting a chunk costs), log rows up to
		// through.
		struct old_gen {
			int64_t gen;
			uint64_t next, end, chunk_units;
		};
		std::vector<old_gen> old_gens;
		bool old_log = false;
		// Rows deleted so far (how a cleaning step shows it moved on).
		uint64_t cleaned = 0;
	};
	int fail(int rc, const char *what);
	int exec(const char *sql, int fail_rc);
	int prepare(stmt &st, const char *sql);
	int connect(const std::string &path, uint32_t busy_timeout_ms, bool fresh, bool checked);
	int prepare_statements();
	int prepare_snapshot_statements();
	int attach_file(const std::string &path, bool create);
	int take_writer(const std::string &path);
	void release_file();
	int precheck(const std::string &path, off_t size, bool &checked);
	int check_file(const std::string &path);
	int read_header(int &app, int &version, int &objects);
	int check_format(bool quick_checked);
	int check_schema(int version);
	int quick_check();
	int migrate();
	int snapshot_rows(std::string &why);
	int put_chunk(int64_t pool_id, int64_t gen, uint64_t chunk, const std::string &body);
	int put_snapshot(int64_t pool_id, int64_t gen, uint64_t through, uint64_t chunks,
	                 uint64_t leases);
	int fold(int64_t pool_id, bool ordered, const std::function<int(const stored_lease &)> &fn);
	int fold_read(int64_t pool_id, pool_log &pl,
	              const std::function<int(const stored_lease &)> &fn);
	// The batch's rows, of one pool only unless only is 0.
	int write_batch(int64_t only = 0);
	int step(int64_t pool_id, pool_log &pl, bool force);
	int clean(int64_t pool_id, pool_log &pl, uint64_t &units);
	int slice(int64_t pool_id, pool_log &pl, uint64_t &units);
	int check_foreign();
	int create_schema();
	int step_done(sqlite3_stmt *s, const char *what);
	int read_leases(const char *order, int64_t pool_id,
	                const std::function<int(const stored_lease &)> &fn);
	int read_pools(const char *where, std::string_view name,
	               const std::function<int(const stored_pool &)> &fn);

	sqlite3 *db_ = nullptr;
	// The descriptor of the database file (shared with the process's other
	// stores of it, never closed by this store alone), its registry key,
	// and whether this store is the file's writer.
	int lockfd_ = -1;
	file_key key_{};
	bool writer_ = false;
	bool read_only_ = false;
	bool created_ = false;
	// The file's schema version: this one once written to, an older one
	// for a reader of a file not brought to it.
	int version_ = schema_version;
	stmt seq_, begin_, commit_, rollback_;
	stmt log_ins_, chunk_ins_, snap_put_, chunk_del_, log_del_, log_nth_, version_q_;
	// The pools' logs (writer); as they were when the open transaction
	// began, for its rollback.
	std::map<int64_t, pool_log> logs_, saved_;
	// The changes of the open transaction not yet written, by pool.
	std::map<int64_t, record_writer> batch_;
	// The sequence number the open transaction ends at (set_seq()); the one
	// store_meta holds.
	uint64_t pending_seq_ = 0;
	uint64_t meta_seq_ = 0, saved_meta_ = 0;
	const lease_source *source_ = nullptr;
	uint64_t compactions_ = 0;
	// PRAGMA data_version as this connection last saw it: another
	// connection's commit changes it.
	int64_t data_version_ = -1;
};

// The store's result for a SQLite error code met while reading or writing.
int result_of(int sqlite_rc, int otherwise);
// Whether a write-ahead log with content lies beside the database file.
bool wal_beside(const std::string &path);

} // namespace gwcore::lease_detail

#endif // GW_LEASE_SQLITE_BACKEND_H
