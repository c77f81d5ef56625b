#pragma once
// The file-system steps of the repository code, in one place.
//
//   server::repository::detail::fs::item_t, list        name-sorted listings
//                                                        that do not follow links
//   server::repository::detail::fs::reader_t            reads and hashes files;
//                                                        tests install a reader
//                                                        that fails on purpose
//   server::repository::detail::fs::remove_path         removes a tree without
//                                                        following links
//   server::repository::detail::id_tvk*                  product names
//
// Every function is safe to call from any thread; the reader may be
// replaced only while no repository is loading.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace server {
namespace repository {
namespace detail {

// "s" unless `n` is 1, for the plural endings of log lines.
inline const char* plural(unsigned long long n) { return n == 1 ? "" : "s"; }
// `n` in decimal.
inline std::string decimal(unsigned long long n) { return std::to_string(n); }

const std::string& id_tvkdefs();
const std::string& id_tvkmobile();
const std::string& id_tvkstation();
const std::string& id_tvkrelaydefs();
const std::string& id_tvkjunkdefs();

namespace fs {

enum kind_t { none = 0, file = 1, dir = 2, link = 3, other = 4 };

struct item_t {
    std::string name;
    kind_t kind = none;
    std::uint64_t size = 0;
};

// Lists `directory` sorted by name (bytes), without "." and "..". The kind
// of each item is that of the item itself (a link is a link). False with
// `error` set when the directory cannot be listed.
bool list(const std::string& directory, std::vector<item_t>& out, std::string& error);
// The kind of what is at `path` (links are not followed).
kind_t kind(const std::string& path);
inline bool exists(const std::string& path) { return kind(path) != none; }
// `directory` + "/" + `name` (no separator doubled).
std::string join(const std::string& directory, const std::string& name);
// The last component of a path.
std::string base_name(const std::string& path);
// The first item of `items` whose name equals `name` without regard to
// ASCII case, or null.
const item_t* find_ic(const std::vector<item_t>& items, const std::string& name);
// The name in `directory` that equals `name` without regard to case, or
// an empty text.
std::string find_ic(const std::string& directory, const std::string& name);

// Creates a directory (with its parents when `parents`); true when it
// exists as a directory afterwards.
bool create_directory(const std::string& path, bool parents);
// Removes the file, link or whole directory tree at `path`; links are
// removed themselves, never followed. Throws io_error_exception.
void remove_path(const std::string& path);
// Renames; false with errno set on failure.
bool rename(const std::string& from, const std::string& to);
// Makes `to` a hard link to `from`; false on failure.
bool hard_link(const std::string& from, const std::string& to);
// Copies the regular file `from` to `to`, replacing it; false on failure.
bool copy_file(const std::string& from, const std::string& to);
// Creates an empty file (kept when it exists); false on failure.
bool create_empty(const std::string& path);
// The text of the last OS error.
std::string last_error_text();

// Reads and hashes files. Failures throw read_io_error_exception.
class reader_t {
public:
    virtual ~reader_t();
    // The whole content of the file.
    virtual std::string read_all(const std::string& path);
    // The MD5 (lower-case hex) and size of the file's content.
    virtual std::string md5(const std::string& path, std::uint64_t& size);
};

// The reader in use; set_reader(nullptr) restores the built-in one.
reader_t& reader();
void set_reader(std::shared_ptr<reader_t> reader);

// The MD5 (lower-case hex) and size of a plain file's content: from the
// run's known digests when the file is known there unchanged, otherwise
// read through reader() (and then known to the run).
std::string file_digest(const std::string& path, std::uint64_t& size);

// MD5 of bytes as lower-case hex text.
std::string md5_hex(const std::string& bytes);
// Unpacks LZMA (".lzma" alone format) bytes; throws on malformed input.
std::string lzma_unpack(const std::string& packed);

}  // namespace fs
}  // namespace detail
}  // namespace repository
}  // namespace server
