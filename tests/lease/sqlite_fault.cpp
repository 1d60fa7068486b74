// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The fault VFS: every call goes to the default VFS's file, except that a
// write or a sync can be failed and the files copied before a chosen write.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "sqlite_fault.h"

namespace gwcore::lease_detail
{
namespace
{

const char *const vfs_name = "gwcore-fault";

sqlite_fault_plan plan;
long writes = 0;
long syncs = 0;
long all_syncs = 0;
long failures = 0;
bool snapshot_taken = false;
bool registered = false;
sqlite3_vfs fault_vfs;
sqlite3_vfs *base_vfs = nullptr;

// A file of the fault VFS: its own header, then the base VFS's file record.
struct fault_file {
	sqlite3_file base;
	const char *path; // the name SQLite opened it by (lives as long as the file)
	bool main_db;
	bool wal; // the write-ahead log, synced at every commit
	sqlite3_file *real()
	{
		return reinterpret_cast<sqlite3_file *>(this + 1);
	}
};

fault_file *ff(sqlite3_file *f)
{
	return reinterpret_cast<fault_file *>(f);
}

// Whether the plan fails this call of kind, the count-th of its sort.
bool planned_failure(sqlite_fault_kind kind, long count)
{
	if (plan.fail != kind || plan.fail_at < 0)
		return false;
	if (count == plan.fail_at || (plan.fail_onward && count > plan.fail_at)) {
		++failures;
		return true;
	}
	return false;
}

// Copy the main database file and its write-ahead log as they are now.
void take_snapshot(const char *db_path)
{
	namespace fs = std::filesystem;
	std::error_code ec;
	const auto opts = fs::copy_options::overwrite_existing;
	fs::copy_file(db_path, plan.snapshot_path, opts, ec);
	std::string wal = std::string(db_path) + "-wal";
	if (fs::exists(wal, ec))
		fs::copy_file(wal, plan.snapshot_path + "-wal", opts, ec);
	else
		fs::remove(plan.snapshot_path + "-wal", ec);
	snapshot_taken = true;
}

int x_close(sqlite3_file *f)
{
	int rc = ff(f)->real()->pMethods ? ff(f)->real()->pMethods->xClose(ff(f)->real()) : 0;
	return rc;
}
int x_read(sqlite3_file *f, void *buf, int n, sqlite3_int64 off)
{
	return ff(f)->real()->pMethods->xRead(ff(f)->real(), buf, n, off);
}
int x_write(sqlite3_file *f, const void *buf, int n, sqlite3_int64 off)
{
	if (plan.snapshot_at_write >= 0 && writes == plan.snapshot_at_write && !snapshot_taken &&
	    ff(f)->path) {
		// The main file's name: a "-wal" file's path ends in that suffix.
		std::string p = ff(f)->path;
		if (!ff(f)->main_db && p.size() > 4 && p.compare(p.size() - 4, 4, "-wal") == 0)
			p.resize(p.size() - 4);
		take_snapshot(p.c_str());
	}
	long count = writes++;
	if (planned_failure(sqlite_fault_kind::write_eio, count))
		return SQLITE_IOERR_WRITE;
	if (planned_failure(sqlite_fault_kind::write_full, count))
		return SQLITE_FULL;
	return ff(f)->real()->pMethods->xWrite(ff(f)->real(), buf, n, off);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size)
{
	return ff(f)->real()->pMethods->xTruncate(ff(f)->real(), size);
}
int x_sync(sqlite3_file *f, int flags)
{
	if (ff(f)->wal && syncs++ == plan.fail_sync_at)
		return SQLITE_IOERR_FSYNC;
	if (planned_failure(sqlite_fault_kind::sync_eio, all_syncs++))
		return SQLITE_IOERR_FSYNC;
	return ff(f)->real()->pMethods->xSync(ff(f)->real(), flags);
}
int x_file_size(sqlite3_file *f, sqlite3_int64 *size)
{
	return ff(f)->real()->pMethods->xFileSize(ff(f)->real(), size);
}
int x_lock(sqlite3_file *f, int l)
{
	return ff(f)->real()->pMethods->xLock(ff(f)->real(), l);
}
int x_unlock(sqlite3_file *f, int l)
{
	return ff(f)->real()->pMethods->xUnlock(ff(f)->real(), l);
}
int x_check_reserved(sqlite3_file *f, int *out)
{
	return ff(f)->real()->pMethods->xCheckReservedLock(ff(f)->real(), out);
}
int x_file_control(sqlite3_file *f, int op, void *arg)
{
	return ff(f)->real()->pMethods->xFileControl(ff(f)->real(), op, arg);
}
int x_sector_size(sqlite3_file *f)
{
	return ff(f)->real()->pMethods->xSectorSize(ff(f)->real());
}
int x_device_chars(sqlite3_file *f)
{
	return ff(f)->real()->pMethods->xDeviceCharacteristics(ff(f)->real());
}
int x_shm_map(sqlite3_file *f, int pg, int pgsz, int extend, void volatile **p)
{
	return ff(f)->real()->pMethods->xShmMap(ff(f)->real(), pg, pgsz, extend, p);
}
int x_shm_lock(sqlite3_file *f, int offset, int n, int flags)
{
	return ff(f)->real()->pMethods->xShmLock(ff(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file *f)
{
	ff(f)->real()->pMethods->xShmBarrier(ff(f)->real());
}
int x_shm_unmap(sqlite3_file *f, int del)
{
	return ff(f)->real()->pMethods->xShmUnmap(ff(f)->real(), del);
}
int x_fetch(sqlite3_file *f, sqlite3_int64 off, int amt, void **p)
{
	return ff(f)->real()->pMethods->xFetch(ff(f)->real(), off, amt, p);
}
int x_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p)
{
	return ff(f)->real()->pMethods->xUnfetch(ff(f)->real(), off, p);
}

// Version 3 methods; the version a file has is that of its base file.
const sqlite3_io_methods methods = {
        3,
        x_close,
        x_read,
        x_write,
        x_truncate,
        x_sync,
        x_file_size,
        x_lock,
        x_unlock,
        x_check_reserved,
        x_file_control,
        x_sector_size,
        x_device_chars,
        x_shm_map,
        x_shm_lock,
        x_shm_barrier,
        x_shm_unmap,
        x_fetch,
        x_unfetch,
};

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags)
{
	fault_file *p = ff(f);
	p->path = name;
	p->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
	p->wal = (flags & SQLITE_OPEN_WAL) != 0;
	p->base.pMethods = nullptr;
	int rc = base_vfs->xOpen(base_vfs, name, p->real(), flags, out_flags);
	if (p->real()->pMethods)
		p->base.pMethods = &methods;
	return rc;
}

} // namespace

int sqlite_fault_arm(const sqlite_fault_plan &p)
{
	if (!registered) {
		base_vfs = sqlite3_vfs_find(nullptr);
		if (!base_vfs)
			return -1;
		fault_vfs = *base_vfs;
		fault_vfs.zName = vfs_name;
		fault_vfs.szOsFile = static_cast<int>(sizeof(fault_file)) + base_vfs->szOsFile;
		fault_vfs.xOpen = x_open;
		fault_vfs.pNext = nullptr;
		// The default: the library opens its files without naming a VFS.
		if (sqlite3_vfs_register(&fault_vfs, 1) != SQLITE_OK)
			return -1;
		registered = true;
	}
	plan = p;
	writes = syncs = all_syncs = failures = 0;
	snapshot_taken = false;
	return 0;
}

long sqlite_fault_writes()
{
	return writes;
}

long sqlite_fault_syncs()
{
	return syncs;
}

long sqlite_fault_all_syncs()
{
	return all_syncs;
}

long sqlite_fault_failures()
{
	return failures;
}

bool sqlite_fault_snapshot_taken()
{
	return snapshot_taken;
}

} // namespace gwcore::lease_detail
