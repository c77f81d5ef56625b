#pragma once
// server::file_cache_t: the hard-link download cache of a run.
//
// Layout, below <var>/.cache:
//   bb/<md5>.<size>        one checked copy of a downloaded file; bb is the
//                          bucket, two hex digits of a hash of the MD5 text
//   bb/<md5>.<size>.N      overflow copies (N = 1..99), made when a copy has
//                          reached the file system's limit of hard links
//   bb/<md5>.<size>.download   a download in progress
// The MD5 text is always 32 hexadecimal digits; any other text is refused
// before it names a file. Every cached file was checked for size and digest
// before it was stored, and the cache never writes a cached file in place.
//
// Hard links are made by winapi::create_hard_link; its limit of links
// (winapi::error_too_many_links) is what makes an overflow copy. Where no
// hard link can be made (EPERM: a file system without them; EXDEV: the
// cache on another file system), link gives dst a copy of its own and
// store keeps nothing.
//
// Not thread-safe: the downloads of a run use it one after another.
// Failures are exceptions::io_error_exception_shell_t.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

class server_t;

namespace server {

class file_cache_t {
public:
    explicit file_cache_t(server_t& server);
    ~file_cache_t();

    void init();
    // The root directory of the cache.
    const std::string& path() const;

    // The path that a download of (md5, size) is received into; its
    // directory is created.
    std::string download_path(const std::string& md5, std::uint64_t size);
    // Makes dst a hard link to a cached copy of (md5, size); false when no
    // usable copy exists. With verify, a copy of the wrong size or digest is
    // removed and an I/O error is thrown.
    bool link(const std::string& dst, const std::string& md5, std::uint64_t size, bool verify);
    // Adds the checked file src under (md5, size) by a hard link; nothing
    // happens when the content is already cached.
    void store(const std::string& src, const std::string& md5, std::uint64_t size);

    // The full name of the cached copy of (md5, size).
    std::string make_name(const std::string& md5, std::uint64_t size) const;

    // True for a text that may name a cache file: 32 hexadecimal digits.
    static bool valid_md5(const std::string& md5);

    class impl_t;

private:
    boost::shared_ptr<impl_t> impl_;
};

}  // namespace server
