#pragma once
// One run at a time per working directory.
//
//   run_lock_t        an exclusive flock(2) on a lock file in a directory,
//                     held for the object's life; a killed process frees it
//                     with its descriptors
//   directory_busy    what taking the lock throws when another process
//                     holds it
//   hold_run_lock     takes the lock of a directory for the rest of the
//                     process (the run), in place of one it held before
//   release_run_lock  gives up the process's lock
//
// The lock file is created when missing and removed when the lock is
// given up. A process that waited on a file that was removed meanwhile
// finds that the name no longer leads to the file it locked and takes the
// lock again on the new file, so two processes never hold one directory
// at once. The lock is taken without waiting: a second run fails at once.
//
// Main thread only.
#include <stdexcept>
#include <string>

#include "platform/export.hpp"

namespace depotsync {

// The lock file's name in the working directory.
TVK_EXPORT extern const char* const run_lock_name;

class TVK_EXPORT directory_busy : public std::runtime_error {
public:
    explicit directory_busy(const std::string& dir);
    const std::string& directory() const { return dir_; }

private:
    std::string dir_;
};

class TVK_EXPORT run_lock_t {
public:
    // Locks `dir`/`name` (the directory must exist). Throws directory_busy
    // when another process holds it, std::runtime_error when the file
    // cannot be opened or locked.
    run_lock_t(const std::string& dir, const std::string& name);
    // Removes the lock file, then releases the lock.
    ~run_lock_t();
    run_lock_t(const run_lock_t&) = delete;
    run_lock_t& operator=(const run_lock_t&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Locks `dir`/`name` for the rest of the process, releasing the lock the
// process held before; throws as run_lock_t does (and then holds none).
TVK_EXPORT void hold_run_lock(const std::string& dir, const std::string& name = run_lock_name);
TVK_EXPORT void release_run_lock() noexcept;

}  // namespace depotsync
