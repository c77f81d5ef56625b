// file_t, directory_t and file_io_t over POSIX calls.
#include "platform/tvkutil/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tvkutil/detail/posix.hpp"
#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/hash.hpp"

using tvkutil_detail::errno_text;
using tvkutil_detail::fd_t;

namespace {

// Wraps POSIX calls in a path value (file_t), a sorted directory listing (directory_t) and an open
// descriptor (file_io_t), all resting on the helpers in the unnamed namespace. Many failures come
// back as false, an empty value or an error code, with errno telling the cause; make_path_to_file,
// save and restore with raise set throw instead. Copies and private saves fill a temporary file
// beside the target and give it the final name only when it is complete. Tree removal works
// through directory descriptors and does not follow links.
const std::size_t io_block = 64 * 1024;

std::string join(kern::lstr_t name, kern::lstr_t directory) {
    // An absolute name ignores the directory. Otherwise "b" in "a" and "b" in "a/" both give
    // "a/b".
    if (directory.size() == 0 || (name.size() && name.data()[0] == '/'))
        return name.to_string();
    std::string path = directory.to_string();
    if (path.back() != '/')
        path += '/';
    path.append(name.data(), name.size());
    return path;
}

std::string strip_trailing_slashes(const std::string& path) {
    std::string p = path;
    // Stops at one character so that "/" and "///" stay the root instead of becoming empty.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Removes everything inside the open directory `dirfd` without following
// links. Returns 0 or the first errno met; goes on after failures.
int remove_inside(int dirfd) {
    int first_error = 0;
    // closedir() closes the descriptor it was given, so the listing gets a duplicate and dirfd
    // stays open for the calls below.
    int listfd = ::dup(dirfd);
    if (listfd < 0)
        return errno;
    DIR* d = ::fdopendir(listfd);
    if (!d) {
        int e = errno;
        ::close(listfd);
        return e;
    }
    // Names are collected before anything is deleted, so removals cannot disturb readdir(), and
    // the listing is closed before the recursion starts.
    std::vector<std::string> names;
    while (dirent* item = ::readdir(d)) {
        if (std::strcmp(item->d_name, ".") && std::strcmp(item->d_name, ".."))
            names.emplace_back(item->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        struct stat st;
        // A link is examined as itself, so a link to a directory is unlinked and its target left
        // alone. An entry that has vanished meanwhile counts as removed.
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && !first_error)
                first_error = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the name has become a link since the fstatat()
            // call.
            fd_t sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.ok()) {
                if (!first_error)
                    first_error = errno;
                continue;
            }
            // If something inside could not be removed, the unlinkat() below fails too; keeping
            // the first error preserves the real cause.
            int e = remove_inside(sub.get());
            if (e && !first_error)
                first_error = e;
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && !first_error)
                first_error = errno;
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT && !first_error) {
            first_error = errno;
        }
    }
    return first_error;
}

bool remove_path(const std::string& path, bool recursive, bool keep_root) {
    struct stat st;
    // lstat() makes a link to a directory count as a non-directory: it is unlinked itself, or
    // refused with ENOTDIR when the root is to be kept.
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        if (keep_root) {
            errno = ENOTDIR;
            return false;
        }
        return ::unlink(path.c_str()) == 0;
    }
    if (recursive) {
        fd_t dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.ok())
            return false;
        if (int e = remove_inside(dir.get())) {
            errno = e;
            return false;
        }
    }
    if (keep_root)
        return true;
    // Without recursive this is the only removal step, so a directory that is not empty fails and
    // stays intact.
    return ::rmdir(path.c_str()) == 0;
}

// mkdir -p; returns 0 or errno.
int make_dirs(const std::string& path, unsigned mode) {
    if (path.empty())
        return 0;
    std::string partial;
    std::size_t pos = 0;
    // Each turn extends the prefix by one component: "/x/y" yields an empty prefix, which is
    // skipped, then "/x", then "/x/y". A doubled slash only repeats a directory that exists by
    // then.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        partial = path.substr(0, next);
        pos = next + 1;
        if (partial.empty() || partial == "." || partial == "..")
            continue;
        // Creating first and examining EEXIST afterwards means that a directory made by another
        // process at the same moment counts as success.
        if (::mkdir(partial.c_str(), mode) == 0)
            continue;
        if (errno != EEXIST)
            return errno;
        struct stat st;
        // stat() follows links, so a link to a directory is accepted as a path component.
        if (::stat(partial.c_str(), &st) != 0)
            return errno;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
    }
    return 0;
}

bool write_all(int fd, const char* data, std::uint64_t size) {
    while (size) {
        // write() may take fewer bytes than offered, so the loop advances by what was taken; a
        // signal before any byte was written only repeats the call.
        ssize_t n = ::write(fd, data, std::min<std::uint64_t>(size, 1u << 30));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= std::uint64_t(n);
    }
    return true;
}

// Creates a private temporary file next to `path`; returns its fd and name.
int make_temp_beside(const std::string& path, std::string& temp) {
    // The temporary name sits in the target's own directory, because rename() and link() work only
    // within one filesystem.
    temp = path + ".tmp-XXXXXX";
    // mkostemp() writes the chosen name into its argument, hence a writable, null-terminated copy.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    temp.assign(name.data());
    return fd;
}

bool sync_parent(const std::string& path) {
    // Flushing a file does not make its directory entry durable; that takes an fsync() of the
    // directory. A bare file name has an empty dir(), which stands for the current directory.
    std::string dir = file_t(path).dir();
    fd_t d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d.ok() && ::fsync(d.get()) == 0;
}

bool copy_tree(const std::string& from, const std::string& to) {
    struct stat st;
    // Links are recreated with the same target text, not followed, so a link back up the tree
    // cannot cause endless recursion.
    if (::lstat(from.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(std::size_t(st.st_size) + 1);
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0)
            return false;
        return ::symlink(std::string(target.data(), std::size_t(n)).c_str(), to.c_str()) == 0;
    }
    if (!S_ISDIR(st.st_mode))
        return file_t::copy(from, to, false, true, false);
    // An existing destination makes mkdir() fail, so a directory is not merged into another one.
    if (::mkdir(to.c_str(), st.st_mode & 07777) != 0)
        return false;
    directory_t listing(from);
    // The listing keeps its error as text only, so errno gets a general I/O error for the caller.
    if (!listing.good()) {
        errno = EIO;
        return false;
    }
    for (const file_t& item : listing)
        if (!copy_tree(item.path(), join(item.name(), to)))
            return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- file_t

file_t::file_t(const std::string& path) : path_(path) {}
file_t::file_t(const char* path) : path_(path ? path : "") {}
file_t::file_t(kern::lstr_t name, kern::lstr_t directory) : path_(join(name, directory)) {}

std::string file_t::name() const {
    // "a/b/" gives "b", while "/" gives an empty name.
    std::string p = strip_trailing_slashes(path_);
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string file_t::dir() const {
    // "a/b/" gives "a", "/a" gives "/", and a bare "a" gives an empty string.
    std::string p = strip_trailing_slashes(path_);
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

bool file_t::exists() const {
    struct stat st;
    // lstat() makes a dangling link exist, although is_file() and is_dir(), which follow links,
    // both say false for it.
    return ::lstat(path_.c_str(), &st) == 0;
}

bool file_t::is_file() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_t::is_dir() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t file_t::size() const {
    struct stat st;
    // A missing path, a directory and an empty file all give 0, so the result alone does not tell
    // them apart.
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return std::uint64_t(st.st_size);
}

std::string file_t::md5() const {
    fd_t fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    // Failure is an empty string; an empty file still yields a full digest.
    if (!fd.ok())
        return std::string();
    md5_t hash;
    std::vector<char> buf(io_block);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::string();
        }
        if (n == 0)
            break;
        hash.update(buf.data(), std::size_t(n));
    }
    hash.finalize();
    return hash.hex_digest();
}

std::string file_t::read() const {
    std::string out;
    file_io_t::restore(path_, out, true);
    return out;
}

bool file_t::create() const {
    fd_t fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.ok() && fd.close() == 0;
}

bool file_t::remove(bool recursive) const { return remove_path(path_, recursive, false); }
bool file_t::remove(const std::string& path, bool recursive) { return remove_path(path, recursive, false); }

bool file_t::rename(const std::string& to) const { return rename(path_, to); }
bool file_t::rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool file_t::move(const std::string& to) const {
    if (::rename(path_.c_str(), to.c_str()) == 0)
        return true;
    // Only a move across filesystems goes on to copying; other rename failures are returned with
    // their errno.
    if (errno != EXDEV)
        return false;
    if (!copy_tree(path_, to)) {
        int e = errno;
        remove_path(to, true, false);
        errno = e;
        return false;
    }
    // The source goes only after the whole tree has been copied. A false result here means that
    // the copy is complete but some of the source remains.
    return remove_path(path_, true, false);
}

bool file_t::copy(const std::string& from, const std::string& to, bool overwrite, bool keep_times,
                  bool sync) {
    fd_t src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src.ok())
        return false;
    struct stat st;
    if (::fstat(src.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    struct stat target;
    // An early refusal that spares the copying; lstat() makes a dangling link count as existing
    // too. The link() call at the end still makes the binding decision.
    if (!overwrite && ::lstat(to.c_str(), &target) == 0) {
        errno = EEXIST;
        return false;
    }
    std::string temp;
    fd_t dst(make_temp_beside(to, temp));
    if (!dst.ok())
        return false;
    // unlink() may change errno, so the cause of the failure is saved around the clean-up.
    auto fail = [&temp]() {
        int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        return false;
    };
    // mkostemp() creates the file with mode 0600, so the source's permission bits are set here.
    // The mask drops the set-user-ID, set-group-ID and sticky bits, and fchmod() is not subject to
    // the umask.
    if (::fchmod(dst.get(), st.st_mode & 0777) != 0)
        return fail();
    std::vector<char> buf(io_block);
    for (;;) {
        ssize_t n = ::read(src.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail();
        }
        if (n == 0)
            break;
        if (!write_all(dst.get(), buf.data(), std::uint64_t(n)))
            return fail();
    }
    // Must follow the last write, because writing would update the modification time again.
    if (keep_times) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(dst.get(), times) != 0)
            return fail();
    }
    if (sync && ::fsync(dst.get()) != 0)
        return fail();
    // Some filesystems report a write error only at close, so the result is checked before the
    // file gets its final name.
    if (dst.close() != 0)
        return fail();
    if (!overwrite) {
        // link(2) refuses an existing name, so a target that appeared
        // meanwhile is not replaced.
        if (::link(temp.c_str(), to.c_str()) != 0)
            return fail();
        ::unlink(temp.c_str());
    } else if (::rename(temp.c_str(), to.c_str()) != 0) {
        return fail();
    }
    if (sync)
        sync_parent(to);
    return true;
}

bool file_t::create_hardlink(const std::string& link_path) const { return create_hardlink(path_, link_path); }
bool file_t::create_hardlink(const std::string& existing, const std::string& link_path) {
    return ::link(existing.c_str(), link_path.c_str()) == 0;
}

int file_t::create_path_to_file(kern::lstr_t path, unsigned mode) {
    // For "a/b/c.txt" this makes "a" and "a/b"; for a bare "c.txt" there is nothing to make and
    // the result is 0.
    std::string dir = file_t(path.to_string()).dir();
    int e = make_dirs(dir, mode);
    errno = e;
    return e;
}

void file_t::make_path_to_file(kern::lstr_t path, unsigned mode) {
    const int e = create_path_to_file(path, mode);
    if (e != 0) {
        const std::string text = path.to_string();
        TVK_THROW(exceptions::file_io_exception_shell_t, "unable to create path to file \"%s\" because of %s",
                  text.c_str(), errno_text(e).c_str());
    }
}

std::string file_t::unique_path(const std::string& path, unsigned limit) {
    if (!file_t(path).exists())
        return path;
    // If "log" and "log.1" exist, "log.2" is returned. The name is only tested, not created. When
    // all candidates up to limit are taken, the result is empty with errno EEXIST.
    for (unsigned i = 1; i <= limit; ++i) {
        std::string candidate = path + "." + std::to_string(i);
        if (!file_t(candidate).exists())
            return candidate;
    }
    errno = EEXIST;
    return std::string();
}

std::string file_t::get_abspath() const { return get_abspath(path_); }
std::string file_t::get_abspath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec)
        return path;
    // Dots are resolved in the text alone: in "/w", "x/../y/" becomes "/w/y". The path need not
    // exist, and links are not looked at.
    std::string text = p.lexically_normal().string();
    return strip_trailing_slashes(text);
}

// ----------------------------------------------------------- directory_t

directory_t::directory_t(const std::string& path) : path_(path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
        error_ = "unable to list directory \"" + path + "\" because of " + errno_text(errno);
        return;
    }
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error; only errno, cleared beforehand,
    // tells them apart.
    errno = 0;
    while (dirent* item = ::readdir(d)) {
        if (std::strcmp(item->d_name, ".") && std::strcmp(item->d_name, ".."))
            names.emplace_back(item->d_name);
    }
    int e = errno;
    ::closedir(d);
    if (e) {
        error_ = "unable to list directory \"" + path + "\" because of " + errno_text(e);
        return;
    }
    // readdir() gives no useful order, so names are sorted by bytes. items_ is filled only after a
    // complete listing and stays empty when error_ is set.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        items_.emplace_back(kern::lstr_t(name), kern::lstr_t(path));
}

bool directory_t::create(const std::string& path, bool, bool) {
    int e = make_dirs(strip_trailing_slashes(path), 0755);
    if (e) {
        errno = e;
        return false;
    }
    // make_dirs() accepts an empty path as nothing to do; this test turns that case into false. An
    // existing directory gives true.
    return file_t(path).is_dir();
}

bool directory_t::remove_tree(const std::string& path, bool keep_root, int) {
    return remove_path(path, true, keep_root);
}

// ------------------------------------------------------------- file_io_t

file_io_t::file_io_t(const std::string& path) : path_(path) {}

// The result of this close is lost; a caller that must know whether it failed calls close() first.
file_io_t::~file_io_t() { close(); }

// A file already open stays open under its old name; the new one takes effect at the next open()
// or create().
void file_io_t::set_name(const kern::lstr_t& path) { path_ = path.to_string(); }

bool file_io_t::open(bool write) {
    close();
    // Writing also allows reading, but neither creates nor truncates the file; create() does both.
    fd_ = ::open(path_.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    return fd_ >= 0;
}

bool file_io_t::create(unsigned mode) {
    close();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    return fd_ >= 0;
}

bool file_io_t::prealloc(std::uint64_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // posix_fallocate() rejects a length of zero, so that request is answered here as success.
    if (size == 0)
        return true;
    // The error comes back as the return value, not in errno, and is copied there for the caller.
    // A file that is already longer is not shortened.
    int e = ::posix_fallocate(fd_, 0, off_t(size));
    if (e) {
        errno = e;
        return false;
    }
    return true;
}

bool file_io_t::read_data(void* dst, std::uint64_t count, std::uint64_t* done) {
    std::uint64_t total = 0;
    char* out = static_cast<char*>(dst);
    while (total < count) {
        ssize_t n = ::read(fd_, out + total, std::min<std::uint64_t>(count - total, 1u << 30));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done)
                *done = total;
            return false;
        }
        // The end of the file is no failure: asking for 10 bytes with 4 left returns true and sets
        // *done to 4, so callers must compare *done with count.
        if (n == 0)
            break;
        total += std::uint64_t(n);
    }
    if (done)
        *done = total;
    return true;
}

bool file_io_t::write_data(const void* src, std::uint64_t count, std::uint64_t* done) {
    bool ok = write_all(fd_, static_cast<const char*>(src), count);
    // *done is count or 0, with no partial figure; after a failure some bytes may already be in
    // the file.
    if (done)
        *done = ok ? count : 0;
    return ok;
}

bool file_io_t::seek(std::int64_t offset, int whence) {
    static const int whences[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2) {
        errno = EINVAL;
        return false;
    }
    // lseek() returns the new position, so 0 is a success as well.
    return ::lseek(fd_, off_t(offset), whences[whence]) >= 0;
}

bool file_io_t::close() {
    if (fd_ < 0)
        return true;
    int rc = ::close(fd_);
    // Cleared even when close() fails: Linux has released the number by then, and a second close
    // could hit a descriptor opened since.
    fd_ = -1;
    return rc == 0;
}

bool file_io_t::restore(kern::lstr_t path, std::string& out, bool raise) {
    TVK_CALLSTACK();
    std::string name = path.to_string();
    fd_t fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    // A directory can be opened for reading, so it is recognised here and given its own error.
    if (fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
        errno = EISDIR;
    else if (fd.ok()) {
        std::string data;
        // The size only sets the reservation. Reading goes on to the real end, so a file that
        // grows, or one under /proc that reports size 0, is still read whole.
        if (S_ISREG(st.st_mode))
            data.reserve(std::size_t(st.st_size));
        std::vector<char> buf(io_block);
        for (;;) {
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0) {
                    // out changes only after a complete read; a failure leaves its old content.
                    out.swap(data);
                    return true;
                }
                break;
            }
            data.append(buf.data(), std::size_t(n));
        }
    }
    if (!raise)
        return false;
    int e = errno;
    TVK_THROW(exceptions::file_io_exception_shell_t, "unable to read file \"%s\" because of %s", name.c_str(),
              errno_text(e).c_str());
}

bool file_io_t::restore(std::string& out, bool raise) const { return restore(path_, out, raise); }

void file_io_t::save(kern::lstr_t path, kern::lstr_t text, int mode) {
    TVK_CALLSTACK();
    std::string name = path.to_string();
    // Flushing is accepted only together with save_private. Any other combination throws before
    // the file is touched.
    if (mode != save_write && mode != (save_write | save_private) &&
        mode != (save_write | save_private | save_sync))
        TVK_THROW(exceptions::file_io_exception_shell_t, "unable to save file \"%s\" because of unknown save mode %d",
                  name.c_str(), mode);
    auto raise = [&name](const char* what) {
        int e = errno;
        TVK_THROW(exceptions::file_io_exception_shell_t, "unable to %s file \"%s\" because of %s", what,
                  name.c_str(), errno_text(e).c_str());
    };
    if (!(mode & save_private)) {
        // Writes in place: the old content is gone at once, and a failed write leaves a partial
        // file. Mode 0644 applies only to a file created here; an existing one keeps its
        // permissions.
        fd_t fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.ok())
            raise("create");
        if (!write_all(fd.get(), text.data(), text.size()) || fd.close() != 0)
            raise("write");
        return;
    }
    std::string temp;
    // The old file stays whole until the rename below, so readers find either the old text or the
    // new one.
    fd_t fd(make_temp_beside(name, temp));
    if (!fd.ok())
        raise("create temporary file for");
    auto fail = [&](const char* what) {
        int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        raise(what);
    };
    // mkostemp makes the file 0600 already; fchmod pins it against odd
    // C libraries.
    if (::fchmod(fd.get(), 0600) != 0)
        fail("set permissions of");
    if (!write_all(fd.get(), text.data(), text.size()))
        fail("write");
    // Flushed before the rename, so that after a crash the final name does not lead to content
    // that never reached the disk.
    if ((mode & save_sync) && ::fsync(fd.get()) != 0)
        fail("flush");
    if (fd.close() != 0)
        fail("write");
    if (::rename(temp.c_str(), name.c_str()) != 0)
        fail("replace");
    // Uses raise, not fail, because the temporary name is gone by now. The new content is already
    // in place; the exception says only that the rename may not survive a crash.
    if ((mode & save_sync) && !sync_parent(name))
        raise("flush directory of");
}

void file_io_t::save(kern::lstr_t text, int mode) const { save(path_, text, mode); }
