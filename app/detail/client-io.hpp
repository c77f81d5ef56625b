#pragma once
// File and digest helpers of the update service client (internal).
//
//   client_io::md5_stream_t   incremental MD5 with a hex result
//   client_io::file_md5       MD5 hex text of a whole file
//   client_io::copy_file_atomic  copy through a temporary name and rename
//   directory creation, existence, removal, ASCII case helpers
//
// Functions that report failure by result leave the reason in `error`
// (strerror text). Thread-safe: no shared state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class md5_t;

namespace client_io {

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
// hashing thread follows right behind), and closes it with hash(). A chunk
// is given out again once it is closed and hashed; at most `depth` chunks
// are in use. The thread starts with the first chunk. Used by one thread at
// a time.
class md5_thread_t {
public:
    // A chunk is also the unit the downloader writes: writes of 32 KiB
    // keep the page cache on small pages, which larger writes made the
    // costliest part of a download (measured over loopback).
    static constexpr std::size_t chunk_size = 32u << 10;
    static constexpr std::size_t depth = 64;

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

std::string md5_hex(const std::string& data);
// The MD5 of the file's content; throws io_error_exception_shell_t when it
// cannot be read.
std::string file_md5(const std::string& path);

bool exists(const std::string& path);
bool is_dir(const std::string& path);
void remove_file(const std::string& path);
// Creates the directory and its parents with `mode`.
bool create_directories(const std::string& path, unsigned mode, std::string& error);
// Creates the parent directories of `path` with `mode`.
bool create_parent_directories(const std::string& path, unsigned mode, std::string& error);
// Copies src to dst through a temporary name in dst's directory; the copy
// is renamed into place only when it holds exactly `size` bytes.
bool copy_file_atomic(const std::string& src, const std::string& dst, std::uint64_t size);

bool ic_equal(const std::string& a, const std::string& b);
std::string lower_ascii(const std::string& text);
// Text safe to put into a message: control bytes as \xHH, at most 64 bytes.
std::string printable(const std::string& text);

}  // namespace client_io
