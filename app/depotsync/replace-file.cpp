// Whole-file replacement through a new file and a rename.
#include "app/depotsync/replace-file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <random>

namespace depotsync {

namespace {

// A new file beside `path`, named `path` plus "." and six characters,
// created with `mode` under the process's umask, as a plain write would.
int create_beside(const std::string& path, mode_t mode, std::string& name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<unsigned> counter{0};
    // The process id, a per-call counter and the clock go into the seed, so that calls close
    // together or in different processes try different names. A clash costs just one more attempt.
    std::minstd_rand next(static_cast<unsigned>(::getpid()) * 2654435761u ^ ++counter ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = path + ".";
        for (int i = 0; i < 6; ++i) name += letters[next() % (sizeof letters - 1)];
        // O_EXCL refuses a name that already exists, even as a symbolic link, so no existing file
        // is opened for writing. Errors other than EEXIST end the search at once, with errno left
        // for the caller.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int replace_file(const std::string& path, const std::string& text, mode_t mode, bool replace_link) noexcept {
    std::string name;
    int fd = -1;
    try {
        // Building the name can run out of memory; in a noexcept function an escaping exception
        // would end the process, so it becomes an error value.
        fd = create_beside(path, mode, name);
    } catch (...) {
        return ENOMEM;
    }
    if (fd < 0) return errno;
    // The error is passed in before close and unlink run, because both may overwrite errno.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(name.c_str());
        return err;
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave `path` naming a file
    // without its content.
    if (::fsync(fd) != 0) return fail(errno);
    struct stat st;
    if (!replace_link && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(ELOOP);
    // Here fail() would close the descriptor a second time, so this branch only unlinks.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return err;
    }
    if (::rename(name.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return err;
    }
    return 0;
}

void remove_replace_leftovers(const std::string& dir, const std::string& name) noexcept {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    const int dfd = ::dirfd(listing);
    while (const struct dirent* e = ::readdir(listing)) {
        const std::size_t n = std::strlen(e->d_name);
        // Seven is the dot plus six characters: for "current" the entry must have 14, as in
        // "current.aB3xY9".
        if (n != name.size() + 7 || std::strncmp(e->d_name, name.c_str(), name.size()) != 0 ||
            e->d_name[name.size()] != '.')
            continue;
        bool letters = true;
        for (std::size_t i = name.size() + 1; i < n; ++i) letters = letters && std::isalnum((unsigned char)e->d_name[i]);
        struct stat st;
        if (letters && ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace depotsync
