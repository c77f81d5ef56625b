// The file-system and digest helpers of the repository code over POSIX
// calls; MD5 over OpenSSL.
#include "app/detail/repository-fs.hpp"
#include "app/detail/known-digests.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net2/exceptions.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/hash.hpp"
#include "platform/tvkutil/lzma.hpp"
#include "platform/tvkutil/products.hpp"

namespace server {
namespace repository {
namespace detail {

// This accessor and the four after it wrap a global id in a std::string. The string is built at
// the first call, so code running during static initialisation can use it too, and later calls
// return a reference to the same object without a new allocation.
const std::string& id_tvkdefs() {
    static const std::string id(::id_tvkdefs);
    return id;
}
const std::string& id_tvkmobile() {
    static const std::string id(::id_tvkmobile);
    return id;
}
const std::string& id_tvkstation() {
    static const std::string id(::id_tvkstation);
    return id;
}
const std::string& id_tvkrelaydefs() {
    static const std::string id(::id_tvkrelaydefs);
    return id;
}
const std::string& id_tvkjunkdefs() {
    static const std::string id(::id_tvkjunkdefs);
    return id;
}

namespace fs {

namespace {

// Sorts by the mode it is given, so links are told apart only if the caller filled `st` without
// following them, as list() and kind() do. After fstat or stat a link would appear as its target.
kind_t kind_of(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return link;
    if (S_ISDIR(st.st_mode))
        return dir;
    if (S_ISREG(st.st_mode))
        return file;
    return other;
}

// Closes a descriptor on every way out.
struct fd_t {
    // A negative value means nothing is left to close. copy_file sets it to -1 once it takes over
    // the closing itself.
    int fd;
    explicit fd_t(int f) : fd(f) {}
    ~fd_t() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies everything from `in` to `out` from their positions; `copied`
// counts the bytes read. False on a failed read or write.
bool copy_bytes(int in, int out, std::uint64_t& copied) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // write() may take fewer bytes than offered, so the rest is offered again from `done`.
        // With n = 65536 and a first write of 40000, the second pass offers the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
        // Counted only after the whole block is written, so on success `copied` is the size that
        // copy_file_atomic compares with the expected one.
        copied += static_cast<std::uint64_t>(n);
    }
}

// Hashes everything from `fd` into `md5`; `size` counts the bytes. 0, or
// the errno of a failed read.
int hash_bytes(int fd, md5_t& md5, std::uint64_t& size) {
    // One buffer per thread: files are many and mostly small.
    thread_local std::vector<char> buffer(1 << 18);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        // The digest is fed block by block, so the size of a file does not affect memory use.
        // `size` is added to and not reset here; callers pass it in as zero.
        md5.update(buffer.data(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
}

int open_read(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link; links
    // in the directories above are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // errno is saved at once, because building the exception may make calls that overwrite it.
        int err = errno;
        TVK_THROW(exceptions::read_io_error_exception_shell_t, "unable to open file \"%s\" because of %s",
                  path.c_str(), std::strerror(err));
    }
    return fd;
}

[[noreturn]] void read_failed(const std::string& path, int err) {
    TVK_THROW(exceptions::read_io_error_exception_shell_t, "unable to read file \"%s\" because of %s",
              path.c_str(), std::strerror(err));
}

std::mutex& reader_lock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<reader_t>& installed_reader() {
    static std::shared_ptr<reader_t> r;
    return r;
}
reader_t& builtin_reader() {
    static reader_t r;
    return r;
}

}  // namespace

// Returns the items sorted by name, without "." and "..", and describes links themselves, not
// their targets. False means that the directory could not be opened or read to its end; in the
// second case `out` still holds the items gathered so far, so callers must look at the result
// first.
bool list(const std::string& directory, std::vector<item_t>& out, std::string& error) {
    out.clear();
    DIR* d = ::opendir(directory.c_str());
    if (!d) {
        error = last_error_text();
        return false;
    }
    int dfd = ::dirfd(d);
    // readdir returns null both at the end and on failure, and only errno tells the two apart. It
    // must therefore be zero before each call that could return null.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        item_t item;
        item.name = e->d_name;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            item.kind = kind_of(st);
            // Only regular files carry a size; for directories, links and the rest it is 0.
            item.size = item.kind == file ? static_cast<std::uint64_t>(st.st_size) : 0;
        } else {
            item.kind = none;  // vanished since it was listed
        }
        out.push_back(std::move(item));
        // The fstatat above may have failed for a vanished entry and left its errno behind.
        // Without this reset the normal end of the listing would be taken for a read error.
        errno = 0;
    }
    // Taken before closedir, which may change errno.
    int err = errno;
    ::closedir(d);
    if (err) {
        error = std::system_category().message(err);
        return false;
    }
    // readdir gives no useful order. Sorting by bytes makes scans repeatable and settles which
    // name find_ic meets first.
    std::sort(out.begin(), out.end(),
              [](const item_t& a, const item_t& b) { return a.name < b.name; });
    return true;
}

// A link is reported as a link even when it points to a directory. Any lstat failure gives `none`,
// so a path that may not be examined looks the same as a missing one.
kind_t kind(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return none;
    return kind_of(st);
}

std::string join(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return name;
    if (directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// Trailing slashes are dropped first, so "/a/b//" gives "b". The last character is kept, so "/"
// stays "/" in the loop and then yields an empty name.
std::string base_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The first match in the order of `items` wins. In a list from list(), "Data" comes before "data",
// since capitals sort first. The pointer refers into `items` and lasts only as long as that vector
// is left unchanged.
const item_t* find_ic(const std::vector<item_t>& items, const std::string& name) {
    for (const item_t& item : items)
        if (kern::lstr_t(item.name).ic_eq(kern::lstr_t(name)))
            return &item;
    return nullptr;
}

// Gives the name as spelled on disk, without the directory. An empty result stands both for no
// match and for a directory that cannot be listed.
std::string find_ic(const std::string& directory, const std::string& name) {
    std::vector<item_t> items;
    std::string error;
    if (!list(directory, items, error))
        return std::string();
    const item_t* item = find_ic(items, name);
    return item ? item->name : std::string();
}

bool create_directory(const std::string& path, bool parents) {
    if (path.empty())
        return false;
    std::string error;
    if (parents)
        create_directories(path, 0755, error);
    else if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    // The final look decides the result, not the mkdir calls: EEXIST is tolerated above, yet a
    // regular file under that name must still give false. kind() does not follow links, so a link
    // to a directory gives false as well.
    return kind(path) == dir;
}

// Follows links, unlike kind(), so a link to a directory counts as a directory when parents are
// created.
bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool create_directories(const std::string& path, unsigned mode, std::string& error) {
    if (path.empty()) return true;
    // Mostly the directory is there already: one look then.
    if (is_dir(path)) return true;
    // Otherwise the missing tail is made from the deepest directory that
    // exists: its parents above are not looked at.
    std::vector<std::size_t> missing{path.size()};
    // Walks up from the full path while mkdir reports a missing parent. For "a/b/c" with only "a"
    // present, "a/b/c" fails with ENOENT, 3 is pushed, and mkdir of "a/b" succeeds and is popped;
    // the loop below then makes "a/b/c".
    for (;;) {
        const std::size_t end = missing.back();
        if (::mkdir(path.substr(0, end).c_str(), mode) == 0) {
            missing.pop_back();
            break;
        }
        // Any other error ends the climb with the entry still in the list. The loop below tries it
        // again and either accepts EEXIST or reports the real error.
        if (errno != ENOENT) break;
        const std::size_t slash = end ? path.rfind('/', end - 1) : std::string::npos;
        if (slash == std::string::npos || slash == 0) break;
        missing.push_back(slash);
    }
    while (!missing.empty()) {
        const std::size_t end = missing.back();
        missing.pop_back();
        // EEXIST is no failure: another thread or process may have made the same directory in the
        // meantime.
        if (::mkdir(path.substr(0, end).c_str(), mode) != 0 && errno != EEXIST) {
            error = std::strerror(errno);
            return false;
        }
    }
    // EEXIST may also have come from a file of that name, so the result is checked once more.
    if (!is_dir(path)) {
        error = std::strerror(ENOTDIR);
        return false;
    }
    return true;
}

// Paths like "name" and "/name" have no parent that needs making, and count as success.
bool create_parent_directories(const std::string& path, unsigned mode, std::string& error) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    return create_directories(path.substr(0, slash), mode, error);
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

namespace {

// Removes the tree below the open directory `dfd` (closed here), without
// following links.
bool remove_below(int dfd, std::string& error) {
    // On success the stream owns `dfd`, and closedir closes it; only when fdopendir fails must it
    // be closed by hand. The error text is taken before that close can change errno.
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        error = last_error_text();
        ::close(dfd);
        return false;
    }
    bool ok = true;
    // The names are collected before anything is removed, because removing entries while readdir
    // walks the directory may affect what it still returns.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // Opening relative to `dfd` with O_NOFOLLOW keeps the descent inside the tree: if the
            // directory has been swapped for a link since fstatat, the open fails. One descriptor
            // stays open per level of depth.
            int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || !remove_below(sub, error)) {
                if (sub < 0)
                    error = last_error_text();
                // A failure does not stop the loop, so as much as possible is removed; `error`
                // keeps the text of the last failure.
                ok = false;
                continue;
            }
            if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) {
                error = last_error_text();
                ok = false;
            }
        } else if (::unlinkat(dfd, name.c_str(), 0) != 0) {
            error = last_error_text();
            ok = false;
        }
    }
    ::closedir(d);
    return ok;
}

}  // namespace

// A path that lstat cannot find is taken as already removed. A link is unlinked itself, even if it
// points to a directory, and its target stays.
void remove_path(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    std::string error;
    if (S_ISDIR(st.st_mode)) {
        int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The order matters: rmdir works only once remove_below has emptied the directory. If
        // remove_below fails, rmdir is not tried and `error` is already filled; otherwise the text
        // comes from errno.
        if (dfd < 0 || !remove_below(dfd, error) || ::rmdir(path.c_str()) != 0) {
            if (error.empty())
                error = last_error_text();
            TVK_THROW(exceptions::io_error_exception_shell_t,
                      "unable to remove directory \"%s\" because of %s", path.c_str(), error.c_str());
        }
    } else if (::unlink(path.c_str()) != 0) {
        error = last_error_text();
        TVK_THROW(exceptions::io_error_exception_shell_t, "unable to remove file \"%s\" because of %s",
                  path.c_str(), error.c_str());
    }
}

// An existing file at `to` is replaced in one step. Across file systems the call fails, since
// nothing is copied.
bool rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool hard_link(const std::string& from, const std::string& to) {
    return ::link(from.c_str(), to.c_str()) == 0;
}

// Writes straight into `to`, truncating it first, so a failure midway leaves a partial file.
// copy_file_atomic is the variant that keeps the old target until the copy is complete.
bool copy_file(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    fd_t in_guard(in);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0)
        return false;
    fd_t out_guard(out);
    std::uint64_t copied = 0;
    if (!copy_bytes(in, out, copied))
        return false;
    // The guard is disarmed so that the descriptor is closed once only, and by hand: close can
    // report a delayed write error, which the destructor would swallow.
    out_guard.fd = -1;
    return ::close(out) == 0;
}

// Success needs exactly `size` bytes copied, so a source that was cut short or has grown does not
// replace `dst`. Every failure after mkstemp removes the temporary file and leaves `dst` as it
// was.
bool copy_file_atomic(const std::string& src, const std::string& dst, std::uint64_t size) {
    // The temporary file lies beside `dst`, so that the rename stays within one file system.
    // mkstemp replaces the six X characters in place, hence the writable string.
    std::string tmp = dst + ".tmpXXXXXX";
    int out = ::mkstemp(&tmp[0]);
    if (out < 0) return false;
    ::fchmod(out, 0644);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t copied = 0;
    bool good = in >= 0 && copy_bytes(in, out, copied);
    if (in >= 0) ::close(in);
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for content that was never written.
    if (::fsync(out) != 0) good = false;
    if (::close(out) != 0) good = false;
    if (good && copied == size && ::rename(tmp.c_str(), dst.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// Without O_TRUNC an existing file keeps its content, so true says that the file exists, not that
// it is empty.
bool create_empty(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Must be called directly after the failed call, before anything else can change errno.
std::string last_error_text() { return std::system_category().message(errno); }

// ---- reading and hashing -------------------------------------------------

reader_t::~reader_t() = default;

std::string reader_t::read_all(const std::string& path) {
    fd_t fd(open_read(path));
    std::string out;
    struct stat st;
    std::size_t expected = 0;
    if (::fstat(fd.fd, &st) == 0 && st.st_size > 0)
        expected = static_cast<std::size_t>(st.st_size);
    // Read straight into the result; one more byte of room tells whether
    // the file grew since fstat.
    out.resize(expected + 1);
    std::size_t have = 0;
    for (;;) {
        // Runs only when the file outgrew the first guess. A 10-byte file gets 11 bytes of room:
        // one read returns 10, the next returns 0, and the result is cut back to 10. If it grew,
        // the room goes to 22, 44 and so on; a reported size of 0 starts from 1.
        if (have == out.size())
            out.resize(out.size() * 2);
        ssize_t n = ::read(fd.fd, &out[have], out.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            read_failed(path, errno);
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
}

std::string reader_t::md5(const std::string& path, std::uint64_t& size) {
    fd_t fd(open_read(path));
    md5_t ctx;
    size = 0;
    if (int err = hash_bytes(fd.fd, ctx, size))
        read_failed(path, err);
    ctx.finalize();
    return ctx.hex_digest();
}

// The lock covers the choice of the reader, not the reading done through it, so files are read in
// parallel.
reader_t& reader() {
    std::lock_guard<std::mutex> guard(reader_lock());
    std::shared_ptr<reader_t>& r = installed_reader();
    return r ? *r : builtin_reader();
}

// An empty pointer brings the built-in reader back into use.
void set_reader(std::shared_ptr<reader_t> r) {
    std::lock_guard<std::mutex> guard(reader_lock());
    installed_reader() = std::move(r);
}

std::string file_digest(const std::string& path, std::uint64_t& size) {
    struct stat before;
    const bool known = ::stat(path.c_str(), &before) == 0;
    std::string md5;
    // On a hit the file is not read at all; `md5` and `size` come from the stored digest.
    if (known && known_digests::find(before, md5, size))
        return md5;
    md5 = reader().md5(path, size);
    // The second stat brackets the read. The digest is remembered only if the size now equals the
    // number of bytes hashed, and both stats are handed over with it.
    struct stat after;
    if (known && known_digests::enabled() && ::stat(path.c_str(), &after) == 0 &&
        static_cast<std::uint64_t>(after.st_size) == size)
        known_digests::remember(before, after, md5, size);
    return md5;
}

std::string lzma_unpack(const std::string& packed) {
    std::string out;
    base_n::lzma::decompress(kern::lstr_t(packed), out);
    return out;
}

// Unlike file_digest, this goes past the installed reader and the remembered digests, and it
// follows a link at the end of the path.
std::string file_md5(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        TVK_THROW(exceptions::open_io_error_exception_shell_t,
                  "unable to open file \"%s\" because of %s", path.c_str(), std::strerror(errno));
    fd_t guard(fd);
    md5_t md5;
    std::uint64_t size = 0;
    if (int err = hash_bytes(fd, md5, size))
        TVK_THROW(exceptions::read_io_error_exception_shell_t,
                  "unable to read data from file \"%s\" because of %s", path.c_str(), std::strerror(err));
    md5.finalize();
    return md5.hex_digest();
}

std::string printable(const std::string& text) {
    std::string out;
    // The limit counts input bytes, not output: 64 bytes that all need escaping give 256
    // characters, plus the dots. A newline becomes \x0a, and quotes and backslashes are escaped
    // too, so the text can stand between quotes in a message.
    for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > 64) out += "...";
    return out;
}

}  // namespace fs
}  // namespace detail
}  // namespace repository
}  // namespace server
