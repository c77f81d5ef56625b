// server::file_cache_t: the hard-link download cache (see file-cache.hpp).
#include "app/file-cache.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "app/detail/repository-fs.hpp"
#include "app/client/server-context.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/lstr.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/winapi/winapi.hpp"

namespace server {

namespace {

// Throws the I/O error of a hard link that create_hard_link refused with
// `code` (an errno value, or error_too_many_links for EMLINK).
[[noreturn]] void raise_link_failure(const std::string& from, const std::string& to, int code) {
    const char* reason =
        code == winapi::error_too_many_links ? std::strerror(EMLINK) : std::strerror(code);
    TVK_THROW(exceptions::io_error_exception_shell_t,
              "unable to create hardlink \"%s\" -> \"%s\" because of %s", from.c_str(), to.c_str(),
              reason);
}

// A file system without hard links (EPERM), or a cache on another file
// system than the file (EXDEV).
bool links_unsupported(int code) { return code == EPERM || code == EXDEV; }

}  // namespace

class file_cache_t::impl_t {
public:
    explicit impl_t(server_t& server) : server(&server), root(server.get_var_dir() + "/.cache") {}

    void create() {
        struct stat st;
        if (::stat(root.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return;
            ::unlink(root.c_str());
        }
        std::string error;
        if (!repository::detail::fs::create_directories(root, 0755, error))
            TVK_THROW(exceptions::io_error_exception_shell_t,
                      "unable to create file cache directory \"%s\" because of %s", root.c_str(),
                      error.c_str());
    }

    server_t* server;
    std::string root;
    bool told_no_links = false;
};

file_cache_t::file_cache_t(server_t& server) : impl_(new impl_t(server)) {}
file_cache_t::~file_cache_t() = default;

void file_cache_t::init() {}

const std::string& file_cache_t::path() const { return impl_->root; }

bool file_cache_t::valid_md5(const std::string& md5) {
    if (md5.size() != 32) return false;
    for (char c : md5)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string file_cache_t::make_name(const std::string& md5, std::uint64_t size) const {
    if (!valid_md5(md5))
        TVK_THROW(exceptions::io_error_exception_shell_t,
                  "invalid checksum \"%s\" for download cache", repository::detail::fs::printable(md5).c_str());
    std::string key = lower_string_uc(md5);
    char bucket[4];
    std::snprintf(bucket, sizeof bucket, "%02x",
                  static_cast<unsigned>(kern::lstr_t(key).calc_hash64() & 0xff));
    std::string name = impl_->root;
    name += '/';
    name += bucket;
    name += '/';
    name += key;
    name += '.';
    name += std::to_string(size);
    return name;
}

std::string file_cache_t::download_path(const std::string& md5, std::uint64_t size) {
    std::string name = make_name(md5, size) + ".download";
    std::string error;
    repository::detail::fs::create_parent_directories(name, 0755, error);
    return name;
}

bool file_cache_t::link(const std::string& dst, const std::string& md5, std::uint64_t size,
                        bool verify) {
    const std::string base = make_name(md5, size);
    std::string error;
    if (repository::detail::fs::exists(dst))
        repository::detail::fs::remove_file(dst);
    else
        repository::detail::fs::create_parent_directories(dst, 0755, error);

    for (unsigned i = 0;; ++i) {
        std::string candidate = i == 0 ? base : base + "." + std::to_string(i);
        struct stat st;
        if (::stat(candidate.c_str(), &st) != 0) return false;
        if (verify) {
            const char* fault = nullptr;
            if (static_cast<std::uint64_t>(st.st_size) != size)
                fault = "file size";
            else if (!kern::lstr_t(repository::detail::fs::file_md5(candidate)).ic_eq(md5))
                fault = "md5";
            if (fault) {
                ::unlink(candidate.c_str());
                TVK_THROW(exceptions::io_error_exception_shell_t, "file \"%s\" has incorrect %s",
                          candidate.c_str(), fault);
            }
        }
        const int code = winapi::create_hard_link(candidate.c_str(), dst.c_str());
        if (code == 0) return true;
        // Where no link can be made, dst gets a copy of its own: written
        // under a temporary name and renamed into place when complete.
        if (links_unsupported(code)) {
            if (repository::detail::fs::copy_file_atomic(candidate, dst, size)) return true;
            TVK_THROW(exceptions::io_error_exception_shell_t, "unable to copy file \"%s\" to \"%s\" because of %s",
                      candidate.c_str(), dst.c_str(), repository::detail::fs::last_error_text().c_str());
        }
        if (code != winapi::error_too_many_links) raise_link_failure(candidate, dst, code);
        if (i + 1 >= 100) return false;
        // The candidate is full: the next one is a copy. It is written under
        // a temporary name and renamed into place only when complete, so a
        // partial copy never becomes a candidate.
        std::string next = base + "." + std::to_string(i + 1);
        if (!repository::detail::fs::exists(next) && !repository::detail::fs::copy_file_atomic(candidate, next, size))
            return false;
    }
}

void file_cache_t::store(const std::string& src, const std::string& md5, std::uint64_t size) {
    const std::string name = make_name(md5, size);
    // Mostly the cache and its bucket are there and the name is free: the
    // link is made without a look first. Any other outcome goes the long
    // way below, which makes what is missing and reports what fails.
    const int first = winapi::create_hard_link(src.c_str(), name.c_str());
    if (first == 0 || first == EEXIST) return;
    impl_->create();
    if (repository::detail::fs::exists(name)) return;
    if (!repository::detail::fs::exists(src))
        TVK_THROW(exceptions::io_error_exception_shell_t,
                  "unable to store file \"%s\" to cache because of file not exists", src.c_str());
    std::string error;
    if (!repository::detail::fs::create_parent_directories(name, 0755, error))
        TVK_THROW(exceptions::io_error_exception_shell_t,
                  "unable to create path to file \"%s\" because of %s", name.c_str(), error.c_str());
    const int code = winapi::create_hard_link(src.c_str(), name.c_str());
    if (code == 0) return;
    // Without hard links the cache keeps nothing: a copy would take the
    // file's space a second time, which the free-space check of the update
    // never counted. The file stays where it is; the same content is
    // fetched again when it is needed.
    if (links_unsupported(code)) {
        if (!impl_->told_no_links)
            TVK_LOG(5, "[%s] Download cache \"%s\" keeps no files: unable to create hardlink \"%s\" -> \"%s\" "
                       "because of %s",
                    "Repository", impl_->root.c_str(), src.c_str(), name.c_str(), std::strerror(code));
        impl_->told_no_links = true;
        return;
    }
    raise_link_failure(src, name, code);
}

}  // namespace server
