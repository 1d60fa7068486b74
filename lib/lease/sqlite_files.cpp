// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The process's descriptors of the stores' database files.
//
// POSIX (fcntl) locks, SQLite's, belong to a process and a file: close() of
// any descriptor of the file drops every one the process holds on it. A
// connection in WAL mode holds a SHARED lock for as long as it is open, so
// that another process closing its connection does not take itself for the
// last one and checkpoint and delete the log under it. The store's own
// descriptor of the file is therefore shared by every store of the process
// on that file and closed only with the last of them, after its connection.
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sqlite_backend.h"

namespace gwcore::lease_detail
{
namespace
{

// The stores' descriptors of their database files, for the whole process, by
// file (device and inode). A store opens a descriptor of its file only when
// no store of the process has the file open, else it takes the one there; a
// descriptor is closed only when the last store of the file is gone, after
// its SQLite connection closed: closing it earlier would drop the locks of
// the other stores' connections. A descriptor pins its inode, so a file
// found here by its device and inode is the very file.
struct open_file_entry {
	// Every descriptor the stores opened of the file: one, or a second one
	// for writing when a reader had opened the first read-only (or the path
	// was replaced by the file between a look and the open).
	std::vector<int> fds;
	// One of fds opened for reading and writing, or -1.
	int rw_fd = -1;
	// Stores of the process holding the file (opened or being opened).
	int refs = 0;
	// Whether a store of the process is its writer: flock() on a shared
	// descriptor would be granted again, so a second writer of the process
	// is refused here.
	bool writer = false;
};

struct open_file_registry {
	std::mutex mutex;
	std::map<file_key, open_file_entry> files;
};

// Made at its first use and never destroyed, so that a store opened by a
// static constructor, or closed by a destructor run at the process's exit,
// still finds it.
open_file_registry &open_files()
{
	static open_file_registry *registry = new open_file_registry;
	return *registry;
}

} // namespace

// Whether a write-ahead log with content lies beside the database file.
bool wal_beside(const std::string &path)
{
	struct stat st;
	return lstat((path + "-wal").c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

namespace
{

// The entry of the file at path when a store of the process has it open
// with a descriptor this store can use (a writer needs one opened for
// writing), its key in key; else nullptr.
open_file_entry *shared_entry(open_file_registry &reg, const std::string &path, bool read_only,
                              file_key &key)
{
	struct stat ls;
	if (lstat(path.c_str(), &ls) != 0 || !S_ISREG(ls.st_mode))
		return nullptr;
	auto it = reg.files.find({ls.st_dev, ls.st_ino});
	if (it == reg.files.end() || (!read_only && it->second.rw_fd < 0))
		return nullptr;
	key = it->first;
	return &it->second;
}

// Why the open of path failed with errno e.
std::string open_refusal(const std::string &path, int e, bool create, bool read_only)
{
	struct stat st;
	if (e == ELOOP || (e == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
		return path + ": a symbolic link: refused (open the store by its own path)";
	if (e == ENOENT && !create)
		return path + " does not exist (" + std::strerror(e) + ")" +
		       (read_only ? "" : "; create it explicitly");
	return path + ": " + std::strerror(e);
}

// A new descriptor of path, created (mode 0600) when it does not exist and
// create is set; created tells whether it was. -1 with err set on failure.
int open_path(const std::string &path, bool read_only, bool create, bool &created, std::string &err)
{
	// Never through a symbolic link at the path: a link planted there would
	// have the store create or write a file elsewhere. Without blocking: the
	// open of a FIFO would wait for a writer without a bound (a regular file
	// is the same either way, and the check after refuses anything else).
	int flags = (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
	int fd = ::open(path.c_str(), flags);
	int e = fd < 0 ? errno : 0;
	if (e == ENOENT && create) {
		if (wal_beside(path)) {
			err = path + " does not exist but " + path +
			      "-wal does: not recreated over a write-ahead log";
			return -1;
		}
		// The file holds subscriber identities: readable by its owner
		// only, whatever the umask (SQLite gives -wal and -shm the mode of
		// the database file).
		fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
		e = fd < 0 ? errno : 0;
		created = fd >= 0;
	}
	if (fd < 0)
		err = open_refusal(path, e, create, read_only);
	return fd;
}

} // namespace

// This store's descriptor of the file at path: the one a store of the
// process opened when the path names a file one has open, else one opened
// here and kept in the registry, whatever follows, so that only the last
// store of the file closes it.
int sqlite_backend::attach_file(const std::string &path, bool create)
{
	open_file_registry &reg = open_files();
	std::lock_guard<std::mutex> lock(reg.mutex);
	if (open_file_entry *shared = shared_entry(reg, path, read_only_, key_)) {
		lockfd_ = read_only_ ? shared->fds.front() : shared->rw_fd;
		++shared->refs;
		return 0;
	}
	bool created = false;
	int fd = open_path(path, read_only_, create, created, err_);
	if (fd < 0)
		return GWCORE_LEASE_EOPEN;
	created_ = created;
	struct stat st;
	if (fstat(fd, &st) != 0) {
		// Left open: a descriptor of a file that cannot be told may be one
		// of a file whose locks other stores' connections hold.
		err_ = path + ": " + std::strerror(errno);
		return GWCORE_LEASE_EOPEN;
	}
	key_ = {st.st_dev, st.st_ino};
	open_file_entry &entry = reg.files[key_];
	entry.fds.push_back(fd);
	if (!read_only_ && entry.rw_fd < 0)
		entry.rw_fd = fd;
	++entry.refs;
	lockfd_ = fd;
	if (created && fchmod(fd, 0600) != 0) {
		err_ = path + ": " + std::strerror(errno);
		return GWCORE_LEASE_EOPEN;
	}
	return 0;
}

// The writer's lock of the file: an exclusive flock() against other
// processes, the registry's mark against other stores of this one (whose
// flock on the shared descriptor would be granted again).
int sqlite_backend::take_writer(const std::string &path)
{
	open_file_registry &reg = open_files();
	std::lock_guard<std::mutex> lock(reg.mutex);
	open_file_entry &entry = reg.files.at(key_);
	int e = EWOULDBLOCK;
	if (entry.writer || flock(lockfd_, LOCK_EX | LOCK_NB) != 0) {
		if (!entry.writer)
			e = errno;
		err_ = path + ": held by another writer (" + std::strerror(e) + ")";
		return e == EWOULDBLOCK ? GWCORE_LEASE_EBUSY : GWCORE_LEASE_EOPEN;
	}
	entry.writer = writer_ = true;
	return 0;
}

// Called once SQLite has closed this store's connection: the writer's lock
// given up (readers of the process may keep the descriptor), and the file's
// descriptors closed when no other store of the process has it open.
void sqlite_backend::release_file()
{
	if (lockfd_ < 0)
		return;
	open_file_registry &reg = open_files();
	std::lock_guard<std::mutex> lock(reg.mutex);
	auto it = reg.files.find(key_);
	if (it != reg.files.end()) {
		if (writer_) {
			flock(lockfd_, LOCK_UN);
			it->second.writer = false;
		}
		if (--it->second.refs == 0) {
			for (int fd : it->second.fds)
				close(fd);
			reg.files.erase(it);
		}
	}
	lockfd_ = -1;
	writer_ = false;
}

} // namespace gwcore::lease_detail
