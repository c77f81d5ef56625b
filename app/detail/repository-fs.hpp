#pragma once
// The file-system and digest helpers of the repository library, in one
// place (general file operations are in platform/tvkutil/file.hpp).
//
//   server::repository::detail::fs::item_t, list        name-sorted listings
//                                                        that do not follow links
//   server::repository::detail::fs::reader_t            reads and hashes files;
//                                                        tests install a reader
//                                                        that fails on purpose
//   server::repository::detail::fs::remove_path         removes a tree without
//                                                        following links
//   server::repository::detail::fs::create_directories  a directory and its
//                                                        parents with a mode
//   server::repository::detail::fs::copy_file_atomic    copy through a temporary
//                                                        name and rename
//   server::repository::detail::fs::md5_stream_t,       incremental MD5, on the
//                                   md5_thread_t         caller's thread or one
//                                                        of its own
//   server::repository::detail::id_tvk*                  product names
//
// Every function is safe to call from any thread; the reader may be
// replaced only while no repository is loading. Functions that report
// failure by result with an `error` argument leave the reason there
// (strerror text).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tvkutil/hash.hpp"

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
// Whether `path` is a directory, following links.
bool is_dir(const std::string& path);
// Creates the directory and its parents with `mode`.
bool create_directories(const std::string& path, unsigned mode, std::string& error);
// Creates the parent directories of `path` with `mode`.
bool create_parent_directories(const std::string& path, unsigned mode, std::string& error);
// Removes a file if it is there; failures are ignored.
void remove_file(const std::string& path);
// Removes the file, link or whole directory tree at `path`; links are
// removed themselves, never followed. Throws io_error_exception.
void remove_path(const std::string& path);
// Renames; false with errno set on failure.
bool rename(const std::string& from, const std::string& to);
// Makes `to` a hard link to `from`; false on failure.
bool hard_link(const std::string& from, const std::string& to);
// Copies the regular file `from` to `to`, replacing it; false on failure.
bool copy_file(const std::string& from, const std::string& to);
// Copies src to dst through a temporary name in dst's directory; the copy
// is renamed into place only when it holds exactly `size` bytes.
bool copy_file_atomic(const std::string& src, const std::string& dst, std::uint64_t size);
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
using ::md5_hex;
// Unpacks LZMA (".lzma" alone format) bytes; throws on malformed input.
std::string lzma_unpack(const std::string& packed);
// The MD5 of the file's content; throws open_io_error_exception_shell_t
// or read_io_error_exception_shell_t when it cannot be read.
std::string file_md5(const std::string& path);
// Text safe to put into a message: control bytes as \xHH, at most 64 bytes.
std::string printable(const std::string& text);

// MD5 of a stream taken on the caller's thread.
class md5_stream_t {
public:
    md5_stream_t();
    ~md5_stream_t();
    md5_stream_t(const md5_stream_t&) = delete;
    md5_stream_t& operator=(const md5_stream_t&) = delete;
    void update(const void* data, std::size_t size);
    // Lower-case hex digest; the object is spent afterwards.
    std::string hex_digest();

private:
    std::unique_ptr<md5_t> md5_;
};

// MD5 of a stream taken on a thread of its own, so that the thread that
// receives the stream only gathers it: the caller fills a chunk from
// buffer(), tells how far it is filled with filled() as bytes arrive (the
// hashing thread follows right behind), and closes it with hash(). A closed
// chunk also goes to the sink when one is set, on a second thread of its
// own in stream order (the downloader's file: a chunk is written while the
// next is hashed); it is given out again once hashed and sunk. At most
// `depth` chunks are in use. The threads start with the first chunk. Used
// by one thread at a time.
//
// A sink that throws ends the stream: later chunks are neither hashed nor
// sunk, and the caller's next buffer(), filled(), hash(), wait() or
// hex_digest() throws that exception, until reset().
class md5_thread_t {
public:
    // A chunk is also the unit the downloader writes: writes of 32 KiB
    // keep the page cache on small pages, which larger writes made the
    // costliest part of a download (measured over loopback).
    static constexpr std::size_t chunk_size = 32u << 10;
    // 8 MiB: a body that arrives faster than it is hashed ends that much
    // ahead of its digest, and the next body (on the downloader's other
    // writer) streams in while the tail of this one is hashed, so two
    // digests run side by side. Chunks are allocated as they are first
    // used and kept until the object ends.
    static constexpr std::size_t depth = 256;

    md5_thread_t();
    ~md5_thread_t();
    md5_thread_t(const md5_thread_t&) = delete;
    md5_thread_t& operator=(const md5_thread_t&) = delete;

    // A free chunk of chunk_size bytes (waits for one); it becomes the
    // chunk being filled.
    char* buffer();
    // The first `used` bytes of the chunk being filled are there to hash;
    // they are not touched again.
    void filled(std::size_t used);
    // Closes the chunk being filled after its first `used` bytes.
    void hash(std::size_t used);
    // Where closed chunks go after hashing; an empty function for none. Set
    // while no chunk is handed over.
    void sink(std::function<void(const char*, std::size_t)> to);
    // Waits until every closed chunk is hashed and went to the sink.
    void wait();
    // Hashes bytes on the calling thread, while no chunk is handed over
    // (the start of a stream: for a small one a hand-over costs more than
    // the hashing).
    void update_here(const char* data, std::size_t size);
    // Waits for the chunks handed over; the lower-case hex digest of all
    // their bytes since the last reset(). The digest starts anew after it.
    std::string hex_digest();
    // Drops the digest and what still waits to be hashed.
    void reset();

private:
    struct impl_t;
    std::unique_ptr<impl_t> impl_;
};

}  // namespace fs
}  // namespace detail
}  // namespace repository
}  // namespace server
