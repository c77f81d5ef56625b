#pragma once
// Zip archives (libzip).
//
//   base_n::zip_file_t  one archive being written: opened by path, members
//                       added from files, written out by close()
//   zip_all             a whole directory tree into a new archive with an
//                       archive comment
//   zip_is_complete     whether a file holds a whole archive
//
// libzip writes the archive when it is closed, reading the added files
// then, so they must stay in place until close() (or the destructor). A
// zip_file_t belongs to one thread at a time.
#include <string>

#include "platform/export.hpp"

struct zip;  // libzip's archive handle

namespace base_n {

class TVK_EXPORT zip_file_t {
public:
    // Append modes: 0 starts a new archive (an existing file is replaced
    // when the archive is closed); 1 adds to an existing archive (made when
    // missing). The constructor never throws: is_open() and error() tell
    // whether it worked; errno holds the system's error where there is one.
    explicit zip_file_t(const std::string& path, int append_mode = 0);
    // Closes the archive (as close()); a failure here is lost, so callers
    // that must know call close() first.
    ~zip_file_t();
    zip_file_t(const zip_file_t&) = delete;
    zip_file_t& operator=(const zip_file_t&) = delete;

    bool is_open() const noexcept { return archive_ != nullptr; }
    const std::string& error() const noexcept { return error_; }
    const std::string& path() const noexcept { return path_; }

    // Adds the file `src` as member `member` (replacing a member of that
    // name), with an optional member comment, a compression level (1..9,
    // 0 for the default) and a method (8 deflate, 0 store). A source that
    // cannot be opened for reading or is no regular file is refused at
    // once. Returns false with error() set on failure.
    bool add_file(const std::string& src, const std::string& member, const char* comment, int level, int method);
    // Adds an empty directory member ("name/").
    bool add_directory(const std::string& member);
    // Sets the archive comment.
    bool set_comment(const std::string& text);
    // Writes the archive; true only when libzip's zip_close succeeded.
    bool close();

private:
    std::string path_;
    std::string error_;
    ::zip* archive_ = nullptr;
};

}  // namespace base_n

// Writes every file and directory below `directory` (sorted by name,
// symbolic links left out) into a new archive at `archive`, members named
// by their path relative to `directory`, deflated at level 9, with `marker`
// as the archive comment. The archive is complete when the call returns;
// any failure throws exceptions::zip_exception with libzip's text, and a
// file that was at `archive` before is left as it was.
TVK_EXPORT void zip_all(const std::string& directory, const std::string& archive, const std::string& marker);
// Writes an archive without members (the end record with `marker` as its
// comment) at `archive`, replacing a file there; with `owner_only` the file
// is readable by its owner only from its first byte. Failures throw
// exceptions::zip_exception.
TVK_EXPORT void write_empty_archive(const std::string& archive, const std::string& marker, bool owner_only = false);
// True when `archive` is a regular file holding a whole zip archive: its
// end record and central directory read back. An empty file, or one whose
// writing stopped before its end, is not complete. Never throws.
TVK_EXPORT bool zip_is_complete(const std::string& archive) noexcept;
