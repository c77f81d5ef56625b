/* A fault injector for the file-system calls of a program under test,
 * loaded with LD_PRELOAD. A call whose path matches a pattern (fnmatch(3),
 * where "*" also matches "/") fails with the chosen errno instead of
 * reaching the system; every other call goes through unchanged.
 *
 *   TVK_FS_FAULT_UNLINK  pattern for unlink, unlinkat and rmdir (the path
 *                        as the program gives it: a name relative to a
 *                        directory descriptor is matched as it is)
 *   TVK_FS_FAULT_RENAME  pattern for the source of rename, renameat and
 *                        renameat2
 *   TVK_FS_FAULT_WRITE   pattern for the path a descriptor was opened with
 *                        (open, open64, openat, openat64): write(2) on such
 *                        a descriptor fails; opening it still succeeds
 *   TVK_FS_FAULT_ERRNO   the errno to fail with (a number; EIO without)
 *
 * Built without sanitizers: a sanitized program is given its sanitizer's
 * runtime first in LD_PRELOAD, and this library after it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define TVK_SHIM __attribute__((visibility("default")))

static const char* unlink_pattern;
static const char* rename_pattern;
static const char* write_pattern;
static int fault_errno = EIO;

__attribute__((constructor)) static void read_settings(void) {
    unlink_pattern = getenv("TVK_FS_FAULT_UNLINK");
    rename_pattern = getenv("TVK_FS_FAULT_RENAME");
    write_pattern = getenv("TVK_FS_FAULT_WRITE");
    const char* e = getenv("TVK_FS_FAULT_ERRNO");
    if (e && atoi(e) > 0)
        fault_errno = atoi(e);
}

static int hit(const char* pattern, const char* path) {
    if (!pattern || !*pattern || !path || fnmatch(pattern, path, 0) != 0)
        return 0;
    errno = fault_errno;
    return 1;
}

static void* next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "fs-fault: no next %s\n", name);
        abort();
    }
    return f;
}

TVK_SHIM int unlink(const char* path) {
    static int (*real)(const char*);
    if (hit(unlink_pattern, path))
        return -1;
    if (!real)
        real = (int (*)(const char*))next("unlink");
    return real(path);
}

TVK_SHIM int unlinkat(int dfd, const char* path, int flags) {
    static int (*real)(int, const char*, int);
    if (hit(unlink_pattern, path))
        return -1;
    if (!real)
        real = (int (*)(int, const char*, int))next("unlinkat");
    return real(dfd, path, flags);
}

TVK_SHIM int rmdir(const char* path) {
    static int (*real)(const char*);
    if (hit(unlink_pattern, path))
        return -1;
    if (!real)
        real = (int (*)(const char*))next("rmdir");
    return real(path);
}

TVK_SHIM int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (hit(rename_pattern, from))
        return -1;
    if (!real)
        real = (int (*)(const char*, const char*))next("rename");
    return real(from, to);
}

TVK_SHIM int renameat(int from_dfd, const char* from, int to_dfd, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (hit(rename_pattern, from))
        return -1;
    if (!real)
        real = (int (*)(int, const char*, int, const char*))next("renameat");
    return real(from_dfd, from, to_dfd, to);
}

TVK_SHIM int renameat2(int from_dfd, const char* from, int to_dfd, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (hit(rename_pattern, from))
        return -1;
    if (!real)
        real = (int (*)(int, const char*, int, const char*, unsigned))next("renameat2");
    return real(from_dfd, from, to_dfd, to, flags);
}

/* Descriptors opened on a path that matches the write pattern, unmarked
 * again by close(2) so that a socket or pipe given the number later is
 * not failed. A program under test opens far fewer; one past the table is
 * never marked. */
#define FAULTY_FDS 65536
static volatile unsigned char faulty_fd[FAULTY_FDS];

static int mark(int fd, const char* path) {
    if (fd >= 0 && fd < FAULTY_FDS)
        faulty_fd[fd] = write_pattern && *write_pattern && path && fnmatch(write_pattern, path, 0) == 0;
    return fd;
}

/* The mode argument is there only with O_CREAT or O_TMPFILE. */
#define OPEN_MODE(flags, mode)                                    \
    do {                                                          \
        if ((flags) & (O_CREAT | O_TMPFILE)) {                    \
            va_list ap;                                           \
            va_start(ap, flags);                                  \
            mode = va_arg(ap, int);                               \
            va_end(ap);                                           \
        }                                                         \
    } while (0)

TVK_SHIM int open(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...);
    int mode = 0;
    OPEN_MODE(flags, mode);
    if (!real)
        real = (int (*)(const char*, int, ...))next("open");
    return mark(real(path, flags, mode), path);
}

TVK_SHIM int open64(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...);
    int mode = 0;
    OPEN_MODE(flags, mode);
    if (!real)
        real = (int (*)(const char*, int, ...))next("open64");
    return mark(real(path, flags, mode), path);
}

TVK_SHIM int openat(int dfd, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    int mode = 0;
    OPEN_MODE(flags, mode);
    if (!real)
        real = (int (*)(int, const char*, int, ...))next("openat");
    return mark(real(dfd, path, flags, mode), path);
}

TVK_SHIM int openat64(int dfd, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    int mode = 0;
    OPEN_MODE(flags, mode);
    if (!real)
        real = (int (*)(int, const char*, int, ...))next("openat64");
    return mark(real(dfd, path, flags, mode), path);
}

TVK_SHIM ssize_t write(int fd, const void* data, size_t size) {
    static ssize_t (*real)(int, const void*, size_t);
    if (fd >= 0 && fd < FAULTY_FDS && faulty_fd[fd]) {
        errno = fault_errno;
        return -1;
    }
    if (!real)
        real = (ssize_t (*)(int, const void*, size_t))next("write");
    return real(fd, data, size);
}

TVK_SHIM int close(int fd) {
    static int (*real)(int);
    if (fd >= 0 && fd < FAULTY_FDS)
        faulty_fd[fd] = 0;
    if (!real)
        real = (int (*)(int))next("close");
    return real(fd);
}
