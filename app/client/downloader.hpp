#pragma once
// server::repository::utils::downloader_t: fetches the resources of one
// product from one update-server address, into memory, into a file through
// the download cache, or into a writer.
//
// A downloader is used by one thread at a time (a file it checks behind the
// next transfer runs on a thread of its own). Failures of a transfer are
// update_exception_t with a result code.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "app/client/client.hpp"
#include "platform/tvklink/http.hpp"

namespace server {
namespace repository {
namespace utils {

class downloader_t {
public:
    downloader_t(update_req_t& req, update_addr_t& addr, boost::function<bool()> cancel,
                 http::stat_t* stat, const char* tag);
    ~downloader_t();
    downloader_t(const downloader_t&) = delete;
    downloader_t& operator=(const downloader_t&) = delete;

    // Fetches `path` (below the product's base path) into `out`,
    // LZMA-unpacked when `unpack`.
    void get_to_mem(const std::string& path, std::string& out, bool unpack);
    // Makes `dst` hold the resource `path` whose content (unpacked when
    // `packed`) has digest `md5` and size `size`; a cached copy is linked.
    void get_to_file(const std::string& path, const std::string& dst, const std::string& md5,
                     bool packed, std::uint64_t size);
    // As get_to_file, but the check of the received file, its storing in
    // the download cache and then `done` (when set; it makes the file's
    // place final) may run behind: on another thread, while the caller
    // goes on to the next fetch. One file at a time is behind; a failure
    // there (with the text and code get_to_file would throw) is thrown by
    // the next get_to_file_behind or get_to_file, or by settle(), and its
    // file is removed. A file linked from the cache runs `done` here.
    void get_to_file_behind(const std::string& path, const std::string& dst, const std::string& md5,
                            bool packed, std::uint64_t size, std::function<void()> done);
    // Waits for the file behind; throws its failure.
    void settle();
    // Waits for the file behind; its failure is dropped (when unwinding).
    void settle_quietly();
    // Streams the resource `path` into `writer`, a body larger than `limit`
    // bytes failing the transfer; the writer checks what it receives.
    void get_to_writer(const std::string& path, net_n::http_t::if_writer_t& writer, std::uint64_t limit);
    // update_exception_t 108 when the cancel test says so.
    void check_for_cancel();
    // The reply status of the last transfer (also after a failure).
    int last_status() const;
    // The base path of the product on the server ("/url/10.00.0/name/").
    const std::string& base_path() const;

    class impl_t;

private:
    boost::shared_ptr<impl_t> impl_;
};

// The check of a received or patched file against its listing: throws
// update_exception_t io_error unless `size` and `md5` are `listed_size`
// and `listed_md5` (digests compared in any letter case). The size is
// checked first; the message is "<kind> file \"<name>\" has incorrect size"
// or "... has incorrect checksum".
void check_size_and_md5(const char* kind, const std::string& name, std::uint64_t size,
                        const std::string& md5, std::uint64_t listed_size,
                        const std::string& listed_md5);

}  // namespace utils
}  // namespace repository
}  // namespace server
