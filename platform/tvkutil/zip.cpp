// base_n::zip_file_t and zip_all over libzip.
#include "platform/tvkutil/zip.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "platform/tvkutil/detail/posix.hpp"
#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/file.hpp"

namespace base_n {

namespace {
// Builds ZIP archives through libzip: the class keeps one archive handle and reports failures by
// returning false with a text in error_, and the free functions that write archives turn such
// failures into exceptions. zip_all opens the archive, walks the directory tree, sets the comment
// and closes; if nothing was added it writes a bare end record itself. Adding only queues members,
// and the output is written at close, so source files must stay in place until then.
std::string code_text(int code) {
    zip_error_t error;
    ::zip_error_init_with_code(&error, code);
    std::string text = ::zip_error_strerror(&error);
    ::zip_error_fini(&error);
    return text;
}
}  // namespace

// A nonzero append_mode keeps the members of an existing archive, zero starts from nothing. A
// failed open does not throw: it leaves archive_ null and the reason in error_.
zip_file_t::zip_file_t(const std::string& path, int append_mode) : path_(path) {
    int code = 0;
    int flags = append_mode ? ZIP_CREATE : (ZIP_CREATE | ZIP_TRUNCATE);
    archive_ = ::zip_open(path.c_str(), flags, &code);
    if (!archive_)
        error_ = code_text(code);
}

// The result of close is lost here, so a caller who needs to know that the archive was written
// must call close first.
zip_file_t::~zip_file_t() { close(); }

bool zip_file_t::add_file(const std::string& src, const std::string& member, const char* comment, int level,
                          int method) {
    if (!archive_) {
        error_ = "archive is not open";
        return false;
    }
    // libzip reads the file only when the archive is written, and one
    // unreadable member would then fail the whole archive; refuse it here.
    {
        tvkutil_detail::fd_t probe(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (!probe.ok() || ::fstat(probe.get(), &st) != 0) {
            error_ = "unable to read \"" + src + "\": " + tvkutil_detail::errno_text(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error_ = "\"" + src + "\" is not a regular file";
            return false;
        }
    }
    zip_source_t* source = ::zip_source_file(archive_, src.c_str(), 0, 0);
    if (!source) {
        error_ = ::zip_strerror(archive_);
        return false;
    }
    // A member of the same name is replaced. On success the archive takes over `source`; on
    // failure it still belongs to this method and has to be freed.
    zip_int64_t index = ::zip_file_add(archive_, member.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        error_ = ::zip_strerror(archive_);
        ::zip_source_free(source);
        return false;
    }
    zip_uint64_t i = zip_uint64_t(index);
    if (::zip_set_file_compression(archive_, i, method, zip_uint32_t(level)) != 0 ||
        (comment && ::zip_file_set_comment(archive_, i, comment, zip_uint16_t(std::char_traits<char>::length(comment)),
                                           ZIP_FL_ENC_UTF_8) != 0)) {
        // The text is read before the delete, which could change the archive's error. Deleting
        // keeps a half-configured member out of the output.
        error_ = ::zip_strerror(archive_);
        ::zip_delete(archive_, i);
        return false;
    }
    return true;
}

bool zip_file_t::add_directory(const std::string& member) {
    if (!archive_) {
        error_ = "archive is not open";
        return false;
    }
    if (::zip_dir_add(archive_, member.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        error_ = ::zip_strerror(archive_);
        return false;
    }
    return true;
}

bool zip_file_t::set_comment(const std::string& text) {
    if (!archive_) {
        error_ = "archive is not open";
        return false;
    }
    // The format stores the comment length in 16 bits, so a longer text would be cut by the cast
    // below.
    if (text.size() > 0xFFFF) {
        error_ = "archive comment is longer than 65535 bytes";
        return false;
    }
    if (::zip_set_archive_comment(archive_, text.data(), zip_uint16_t(text.size())) != 0) {
        error_ = ::zip_strerror(archive_);
        return false;
    }
    return true;
}

bool zip_file_t::close() {
    // With no archive open, the answer is whether an error was recorded: false after a failed
    // open, true for a second close after a run without errors.
    if (!archive_)
        return error_.empty();
    if (::zip_close(archive_) != 0) {
        // A failed zip_close leaves the handle alive, so its error is read first and the handle
        // then discarded. Nulling the pointer keeps the destructor from using it again.
        error_ = ::zip_strerror(archive_);
        ::zip_discard(archive_);
        archive_ = nullptr;
        return false;
    }
    archive_ = nullptr;
    return true;
}

}  // namespace base_n

namespace {

[[noreturn]] void zip_fail(const std::string& archive, const std::string& why) {
    TVK_THROW(exceptions::zip_exception_shell_t, "unable to write ZIP file \"%s\" because of %s", archive.c_str(),
              why.c_str());
}

// Recurses with a growing prefix: "" gives member "a/", whose entries become "a/b.txt". `members`
// counts directories too, so a tree holding just one empty directory is not treated as empty.
void add_tree(base_n::zip_file_t& zip, const std::string& dir, const std::string& prefix, std::size_t& members) {
    directory_t listing(dir);
    if (!listing.good())
        zip_fail(zip.path(), listing.error());
    for (const file_t& item : listing) {
        struct stat st;
        // lstat does not follow symbolic links, so they match neither branch and are left out; a
        // link back to a parent cannot cause endless recursion.
        if (::lstat(item.path().c_str(), &st) != 0)
            zip_fail(zip.path(), "unable to read \"" + item.path() + "\": " + tvkutil_detail::errno_text(errno));
        std::string member = prefix + item.name();
        if (S_ISDIR(st.st_mode)) {
            if (!zip.add_directory(member + "/"))
                zip_fail(zip.path(), zip.error());
            ++members;
            add_tree(zip, item.path(), member + "/", members);
        } else if (S_ISREG(st.st_mode)) {
            if (!zip.add_file(item.path(), member, nullptr, 9, 8))
                zip_fail(zip.path(), zip.error());
            ++members;
        }
    }
}

}  // namespace

// libzip writes no file for an archive without members; an empty archive
// is just the end record with its comment.
void write_empty_archive(const std::string& archive, const std::string& marker, bool owner_only) {
    if (marker.size() > 0xFFFF)
        zip_fail(archive, "marker text is longer than 65535 bytes");
    // Signature, 16 zero bytes for the counts, sizes and offsets, and a 2-byte comment length make
    // 22 bytes, the minimum that zip_is_complete accepts.
    std::string record("PK\x05\x06", 4);
    record.append(16, '\0');
    // The length goes low byte first: 300 is written as 0x2C 0x01.
    record.push_back(char(marker.size() & 0xFF));
    record.push_back(char(marker.size() >> 8));
    record += marker;
    try {
        file_io_t::save(archive, record,
                        owner_only ? file_io_t::save_write | file_io_t::save_private : file_io_t::save_write);
    } catch (const std::exception& e) {
        zip_fail(archive, e.what());
    }
}

void zip_all(const std::string& directory, const std::string& archive, const std::string& marker) {
    TVK_CALLSTACK();
    if (!file_t(directory).is_dir())
        zip_fail(archive, "\"" + directory + "\" is not a directory");
    // Tested before the archive is opened, so an overlong marker does not touch an existing file.
    if (marker.size() > 0xFFFF)
        zip_fail(archive, "marker text is longer than 65535 bytes");
    base_n::zip_file_t zip(archive, 0);
    if (!zip.is_open())
        zip_fail(archive, zip.error());
    std::size_t members = 0;
    add_tree(zip, directory, std::string(), members);
    if (!zip.set_comment(marker))
        zip_fail(archive, zip.error());
    // Closed explicitly so that a write failure is reported, and so that libzip is done with the
    // path before the empty archive is saved there.
    if (!zip.close())
        zip_fail(archive, zip.error());
    if (members == 0)
        write_empty_archive(archive, marker);
}

bool zip_is_complete(const std::string& archive) noexcept {
    struct stat st;
    // libzip takes an empty file for an empty archive; a written one has at
    // least its end record.
    if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 22)
        return false;
    int code = 0;
    ::zip* z = ::zip_open(archive.c_str(), ZIP_RDONLY, &code);
    // Opening reads the archive's directory, so a file cut off before its end fails here; the
    // members' data is not unpacked or checked.
    if (!z)
        return false;
    ::zip_discard(z);
    return true;
}
