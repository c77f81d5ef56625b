// The lock that keeps a second run out of a working directory.
#include "app/depotsync/run-lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace depotsync {

const char* const run_lock_name = ".depotsync.lock";

namespace {

[[noreturn]] void raise_lock_error(const std::string& path, int err) {
    throw std::runtime_error("unable to lock \"" + path + "\" because of " + std::strerror(err));
}

std::unique_ptr<run_lock_t>& held_lock() {
    static std::unique_ptr<run_lock_t> lock;
    return lock;
}

}  // namespace

directory_busy::directory_busy(const std::string& dir)
    : std::runtime_error("another run holds the working directory \"" + dir + "\""), dir_(dir) {}

run_lock_t::run_lock_t(const std::string& dir, const std::string& name)
    : path_((std::filesystem::path(dir) / name).string()) {
    // A holder removes the file before it lets go: a lock won on a file
    // that is no longer under the name is no lock, and is taken again.
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) raise_lock_error(path_, errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) throw directory_busy(dir);
            raise_lock_error(path_, err);
        }
        struct stat locked, named;
        if (::fstat(fd, &locked) == 0 && ::lstat(path_.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
        // Each turn means that another run took the directory and gave it
        // up again in between: one that keeps doing so holds it.
        if (attempt == 100) throw directory_busy(dir);
    }
}

run_lock_t::~run_lock_t() {
    ::unlink(path_.c_str());
    ::close(fd_);
}

void hold_run_lock(const std::string& dir, const std::string& name) {
    std::unique_ptr<run_lock_t>& lock = held_lock();
    lock.reset();
    lock.reset(new run_lock_t(dir, name));
}

void release_run_lock() noexcept { held_lock().reset(); }

}  // namespace depotsync
