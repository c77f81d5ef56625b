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
 *   TVK_FS_FAULT_ERRNO   the errno to fail with (a number; EIO without)
 *
 * Built without sanitizers: a sanitized program is given its sanitizer's
 * runtime first in LD_PRELOAD, and this library after it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>

#define TVK_SHIM __attribute__((visibility("default")))

static const char* unlink_pattern;
static const char* rename_pattern;
static int fault_errno = EIO;

__attribute__((constructor)) static void read_settings(void) {
    unlink_pattern = getenv("TVK_FS_FAULT_UNLINK");
    rename_pattern = getenv("TVK_FS_FAULT_RENAME");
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
