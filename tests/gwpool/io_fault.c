// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// A storage fault for the tests, put before the C library with LD_PRELOAD:
// the writes or the syncs of the files whose path holds a given text fail
// with a given errno, for real, below SQLite and the store. Set by the
// environment of the program under test:
//   IOFAULT_PATH   the text the file's path must hold (unset: no fault)
//   IOFAULT_CALLS  "write" (write, pwrite, pwrite64, writev) or "sync"
//                  (fsync, fdatasync)
//   IOFAULT_ERRNO  "EIO" (default) or "ENOSPC"
//   IOFAULT_ARM    a file: the fault holds while it exists (unset: always),
//                  so that a test drives the program past its start first
// Only in the test tree; nothing installed loads it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Whether a call of this kind on fd fails now; errno is then set to the fault's. */
static int fault(int fd, const char *kind)
{
	const char *path = getenv("IOFAULT_PATH");
	const char *calls = getenv("IOFAULT_CALLS");
	const char *arm = getenv("IOFAULT_ARM");
	const char *code = getenv("IOFAULT_ERRNO");
	char link[64], target[PATH_MAX];
	int saved = errno;
	ssize_t n;

	if (!path || !*path || !calls || strcmp(calls, kind) != 0)
		return 0;
	if (arm && access(arm, F_OK) != 0) {
		errno = saved;
		return 0;
	}
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	n = readlink(link, target, sizeof(target) - 1);
	if (n < 0) {
		errno = saved;
		return 0;
	}
	target[n] = '\0';
	if (!strstr(target, path)) {
		errno = saved;
		return 0;
	}
	errno = code && strcmp(code, "ENOSPC") == 0 ? ENOSPC : EIO;
	return 1;
}

/* The C library's own function of that name. */
static void *next(const char *name)
{
	void *f = dlsym(RTLD_NEXT, name);
	if (!f)
		abort();
	return f;
}

ssize_t write(int fd, const void *buf, size_t count)
{
	static ssize_t (*real)(int, const void *, size_t);
	if (fault(fd, "write"))
		return -1;
	if (!real)
		real = (ssize_t (*)(int, const void *, size_t))next("write");
	return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	static ssize_t (*real)(int, const void *, size_t, off_t);
	if (fault(fd, "write"))
		return -1;
	if (!real)
		real = (ssize_t (*)(int, const void *, size_t, off_t))next("pwrite");
	return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
	static ssize_t (*real)(int, const void *, size_t, off64_t);
	if (fault(fd, "write"))
		return -1;
	if (!real)
		real = (ssize_t (*)(int, const void *, size_t, off64_t))next("pwrite64");
	return real(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
	static ssize_t (*real)(int, const struct iovec *, int);
	if (fault(fd, "write"))
		return -1;
	if (!real)
		real = (ssize_t (*)(int, const struct iovec *, int))next("writev");
	return real(fd, iov, iovcnt);
}

int fsync(int fd)
{
	static int (*real)(int);
	if (fault(fd, "sync"))
		return -1;
	if (!real)
		real = (int (*)(int))next("fsync");
	return real(fd);
}

int fdatasync(int fd)
{
	static int (*real)(int);
	if (fault(fd, "sync"))
		return -1;
	if (!real)
		real = (int (*)(int))next("fdatasync");
	return real(fd);
}
