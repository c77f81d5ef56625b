#pragma once
// Files and directories of the base layer.
//
//   file_t       a path, or a name in a directory: queries, removal, rename,
//                copies, hard links, path creation
//   directory_t  one directory's listing, sorted by name, and directory
//                creation and removal
//   file_io_t    an open file: read, write, seek, preallocate; whole-file
//                read (restore) and write (save)
//
// Calls that return bool (or an int status) leave errno as the failing
// system call set it, so the kernel layer's last-error helpers give its
// text. Calls documented as throwing raise exceptions::file_io_exception
// with the system's error text. Removal never follows a symbolic link: a
// link is removed itself, never what it points to.
//
// Objects are not shared between threads; distinct objects may be used on
// any threads at once.
#include <cstdint>
#include <deque>
#include <string>

#include "platform/export.hpp"
#include "platform/tvkcore/lstr.hpp"

class TVK_EXPORT file_t {
public:
    file_t() = default;
    explicit file_t(const std::string& path);
    explicit file_t(const char* path);
    // `name` inside `directory`; an empty directory leaves the name alone,
    // an absolute name is taken as it stands.
    file_t(kern::lstr_t name, kern::lstr_t directory);

    // The joined path.
    const std::string& full_path() const noexcept { return path_; }
    const std::string& path() const noexcept { return path_; }
    // The last component of the path, and everything before it.
    std::string name() const;
    std::string dir() const;

    // Whether anything exists at the path (a dangling link counts).
    bool exists() const;
    // A regular file / a directory (following links).
    bool is_file() const;
    bool is_dir() const;
    // Size in bytes; 0 when the path names no readable file.
    std::uint64_t size() const;
    // MD5 digest of the content as 32 lower-case hex digits; an empty text
    // when the file cannot be read.
    std::string md5() const;
    // The whole content; throws file_io_exception.
    std::string read() const;
    // Creates an empty file (an existing file is truncated), mode 0644.
    bool create() const;
    // Removes a file, a link or an empty directory; with `recursive`, a
    // directory with its whole tree. Missing path: false, errno ENOENT.
    bool remove(bool recursive = false) const;
    static bool remove(const std::string& path, bool recursive = false);
    // rename(2): replaces an existing file at `to`.
    bool rename(const std::string& to) const;
    static bool rename(const std::string& from, const std::string& to);
    // Like rename, but across file systems the tree is copied and the
    // source removed.
    bool move(const std::string& to) const;
    // Copies a regular file to `to`. Without `overwrite` an existing target
    // makes it fail (EEXIST). `keep_times` copies the modification time,
    // `sync` flushes the target to disk. The target is written under a
    // temporary name and renamed into place.
    static bool copy(const std::string& from, const std::string& to, bool overwrite = true,
                     bool keep_times = false, bool sync = false);
    // Makes `link_path` a new hard link to this file (link(2)). When the
    // file has reached the file system's limit of links errno is EMLINK.
    bool create_hardlink(const std::string& link_path) const;
    static bool create_hardlink(const std::string& existing, const std::string& link_path);
    // Creates the missing parent directories of `path` with permission
    // `mode`. Returns 0 on success, otherwise the errno value.
    static int create_path_to_file(kern::lstr_t path, unsigned mode);
    static int create_path_to_file(const char* path, unsigned mode) {
        return create_path_to_file(kern::lstr_t(path), mode);
    }
    // The same; a failure throws file_io_exception naming the path.
    static void make_path_to_file(kern::lstr_t path, unsigned mode);
    // `path` when nothing exists there, otherwise the first of path + ".1"
    // ... path + "." + limit under which nothing exists; an empty text when
    // every one is taken.
    static std::string unique_path(const std::string& path, unsigned limit);
    // The absolute, lexically normalised path (links are not resolved).
    std::string get_abspath() const;
    static std::string get_abspath(const std::string& path);

private:
    std::string path_;
};

class TVK_EXPORT directory_t {
public:
    using list_t = std::deque<file_t>;
    using iterator = list_t::iterator;
    using const_iterator = list_t::const_iterator;

    directory_t() = default;
    // Lists `path`: every item but "." and "..", sorted by name (byte
    // order), so no result depends on the file system's order. A failure
    // leaves the listing empty and sets error().
    explicit directory_t(const std::string& path);

    const std::string& path() const noexcept { return path_; }
    bool good() const noexcept { return error_.empty(); }
    // The system's text of the listing failure, empty on success.
    const std::string& error() const noexcept { return error_; }

    list_t& items() noexcept { return items_; }
    const list_t& items() const noexcept { return items_; }
    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }

    // Both drop one item from the listing (nothing on disk changes) and
    // return the item after it.
    iterator remove(iterator item) { return items_.erase(item); }
    iterator erase(iterator item) { return items_.erase(item); }

    // Creates the directory with its missing parents (mode 0755). True
    // when the directory exists afterwards. The flags are accepted for the
    // callers' shape and change nothing.
    static bool create(const std::string& path, bool flag1 = false, bool flag2 = false);
    // Removes the tree at `path`; with `keep_root` only what is inside.
    // `reserved` is ignored. Links inside are removed, never followed.
    static bool remove_tree(const std::string& path, bool keep_root = false, int reserved = 0);

private:
    std::string path_;
    std::string error_;
    list_t items_;
};

class TVK_EXPORT file_io_t {
public:
    // Save mode bits; the valid modes are 4, 5 and 7.
    //   4  write the file (create or truncate in place), permission 0644
    //   5  private: permission 0600, written under a temporary name in
    //      the same directory and renamed over the old file, so readers
    //      see the old content or the new, never a part
    //   7  as 5, and the data and the directory entry are flushed to disk
    //      before the call returns
    static constexpr int save_write = 4;
    static constexpr int save_private = 1;
    static constexpr int save_sync = 2;

    file_io_t() = default;
    explicit file_io_t(const std::string& path);
    ~file_io_t();
    file_io_t(const file_io_t&) = delete;
    file_io_t& operator=(const file_io_t&) = delete;

    void set_name(const kern::lstr_t& path);
    const std::string& name() const noexcept { return path_; }
    bool is_open() const noexcept { return fd_ >= 0; }

    // Opens the named file: for reading, or for reading and writing.
    bool open(bool write = false);
    // Creates the named file (truncating one that exists) for writing with
    // permission `mode`.
    bool create(unsigned mode = 0644);
    // Reserves `size` bytes on disk (posix_fallocate).
    bool prealloc(std::uint64_t size);
    // Reads up to `count` bytes at the position; `*done` gets the number
    // read (0 at the end of the file).
    bool read_data(void* dst, std::uint64_t count, std::uint64_t* done);
    // Writes all `count` bytes at the position.
    bool write_data(const void* src, std::uint64_t count, std::uint64_t* done = nullptr);
    // lseek with SEEK_SET (0), SEEK_CUR (1) or SEEK_END (2).
    bool seek(std::int64_t offset, int whence);
    bool close();

    // Reads the whole file into `out`. With `raise` a failure throws
    // file_io_exception; otherwise it returns false.
    static bool restore(kern::lstr_t path, std::string& out, bool raise = true);
    bool restore(std::string& out, bool raise = true) const;
    // Writes `text` as the whole file with a save mode (see above); throws
    // file_io_exception on failure or on an invalid mode.
    static void save(kern::lstr_t path, kern::lstr_t text, int mode);
    void save(kern::lstr_t text, int mode) const;

private:
    std::string path_;
    int fd_ = -1;
};
