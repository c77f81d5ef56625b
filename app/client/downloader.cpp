// downloader_t: fetches resources of one product from one update-server
// address (see client.hpp).
#include "app/client/downloader.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "app/detail/known-digests.hpp"
#include "app/detail/repository-fs.hpp"
#include "app/file-cache.hpp"
#include "app/client/server-context.hpp"
#include "net2/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"
#include "platform/tvkutil/errors.hpp"
#include "platform/tvkutil/hash.hpp"
#include "platform/tvkutil/lzma.hpp"

namespace server {
namespace repository {
namespace utils {

namespace {

bool all_digits(const std::string& text, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A file writer that also digests the body while it arrives, so that a
// plain download need not be read again. The thread that receives the body
// only gathers it into chunks: the digest threads of the writer's slot
// (kept from one file to the next) hash each chunk and write it to the file
// with one call while the next chunk arrives. A write that fails there
// fails the transfer at the next chunk, or complete(), with the same
// exception as a write here. A body that fits the head (most small files)
// stays in memory until complete().
//
// finish() only closes the stream; complete() waits for the threads, hashes
// and writes a body still in the head and closes the file. It may run on
// another thread, after the receiving thread went on to the next transfer.
class digesting_file_writer_t : public net_n::http_file_writer_t {
public:
    digesting_file_writer_t(const std::string& path, detail::fs::md5_thread_t& digest, std::vector<char>& head)
        : net_n::http_file_writer_t(path), digest_(digest), head_(head) {
        digest_.reset();
        digest_.sink([this](const char* data, std::size_t size) { net_n::http_file_writer_t::write(data, size); });
        head_.resize(head_size);
    }
    ~digesting_file_writer_t() override {
        // The thread may still be writing: stop it before the file closes.
        digest_.reset();
        digest_.sink(nullptr);
    }
    void reset() override {
        digest_.reset();
        // The file is there from here on: its name is taken.
        net_n::http_file_writer_t::reset();
        chunk_ = nullptr;
        used_ = 0;
        in_head_ = 0;
        handed_ = false;
    }
    void write(const char* data, std::size_t size) override {
        if (!handed_) {
            const std::size_t n = std::min(size, head_size - in_head_);
            std::memcpy(head_.data() + in_head_, data, n);
            in_head_ += n;
            data += n;
            size -= n;
            if (size == 0) return;
            // Beyond the head: from here on every byte goes to the thread.
            handed_ = true;
            gather(head_.data(), in_head_);
        }
        gather(data, size);
    }
    void finish() override {
        if (handed_ && chunk_) close_chunk();
    }
    // The end of the body that finish() closed: on any one thread.
    void complete() {
        if (!handed_) {
            if (in_head_) {
                digest_.update_here(head_.data(), in_head_);
                net_n::http_file_writer_t::write(head_.data(), in_head_);
            }
        } else {
            digest_.wait();
        }
        net_n::http_file_writer_t::finish();
    }
    std::string hex_digest() { return digest_.hex_digest(); }

private:
    void gather(const char* data, std::size_t size) {
        while (size > 0) {
            if (!chunk_) {
                chunk_ = digest_.buffer();
                used_ = 0;
            }
            const std::size_t n = std::min(size, detail::fs::md5_thread_t::chunk_size - used_);
            std::memcpy(chunk_ + used_, data, n);
            used_ += n;
            data += n;
            size -= n;
            if (used_ == detail::fs::md5_thread_t::chunk_size)
                close_chunk();
            else
                digest_.filled(used_);
        }
    }
    void close_chunk() {
        digest_.hash(used_);
        chunk_ = nullptr;
    }

    static constexpr std::size_t head_size = 64u << 10;

    detail::fs::md5_thread_t& digest_;
    std::vector<char>& head_;
    char* chunk_ = nullptr;
    std::size_t used_ = 0;
    std::size_t in_head_ = 0;
    bool handed_ = false;  // the body went past the head
};

// Passes a transfer's body on to `inner` and keeps the text of a failure
// there: the writer's failure is local (a full disk, say), not the
// connection's.
class local_writer_t : public net_n::http_t::if_writer_t {
public:
    explicit local_writer_t(net_n::http_t::if_writer_t& inner) : inner_(inner) {}
    void reset() override {
        guarded([this] { inner_.reset(); });
    }
    void write(const char* data, std::size_t size) override {
        guarded([&] { inner_.write(data, size); });
    }
    void finish() override {
        guarded([this] { inner_.finish(); });
    }
    // The failure's text; empty while the writer did not fail.
    const std::string& failure() const { return failure_; }

private:
    template <typename Fn>
    void guarded(Fn fn) {
        try {
            fn();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            failure_ = e.what();
            throw;
        }
    }

    net_n::http_t::if_writer_t& inner_;
    std::string failure_;
};

// One job at a time on a thread of its own, kept from job to job: the
// check and storing of a received file, while the caller receives the
// next. The job's failure is kept for wait().
class behind_t {
public:
    behind_t() = default;
    behind_t(const behind_t&) = delete;
    behind_t& operator=(const behind_t&) = delete;
    ~behind_t() {
        {
            std::unique_lock<std::mutex> guard(lock_);
            idle_.wait(guard, [this] { return !busy_; });
            stop_ = true;
            work_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    // Runs `job` on the thread; the job posted before must have been
    // waited for.
    void post(std::function<void()> job) {
        std::lock_guard<std::mutex> guard(lock_);
        job_ = std::move(job);
        busy_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        work_.notify_all();
    }
    // Waits until the job posted last has run; throws what it threw.
    void wait() {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return !busy_; });
        if (failure_) {
            std::exception_ptr failure;
            std::swap(failure, failure_);
            std::rethrow_exception(failure);
        }
    }
    // True when the job posted last has ended with a failure.
    bool failed() {
        std::lock_guard<std::mutex> guard(lock_);
        return !busy_ && failure_;
    }
    // Waits as wait() does; a failure is dropped.
    void wait_quietly() {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return !busy_; });
        failure_ = nullptr;
    }

private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            work_.wait(guard, [this] { return busy_ || stop_; });
            if (!busy_) return;
            std::function<void()> job;
            job.swap(job_);
            guard.unlock();
            std::exception_ptr failure;
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
            // The job's captures go here, before the caller sees it done.
            job = nullptr;
            guard.lock();
            failure_ = failure;
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::function<void()> job_;
    std::exception_ptr failure_;
    bool busy_ = false;  // a job was posted and has not ended
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

bool valid_product_name(const std::string& name) {
    // A dot name would sit among the root's own dot-files and is never
    // loaded as a product.
    if (name.empty() || name[0] == '.') return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

std::string resource_name(const std::string& path) {
    // A revision directory ("<digits>/...") or a diff directory
    // ("diffs/<digits>-<digits>/...") is not part of the key, so the same
    // file of different revisions shares one record. Revision texts have 14
    // or 17 digits.
    std::size_t slash = path.find('/');
    if (slash != std::string::npos && slash >= 14 && slash <= 17 && all_digits(path, 0, slash))
        return path.substr(slash + 1);
    if (path.compare(0, 6, "diffs/") == 0) {
        std::size_t end = path.find('/', 6);
        std::size_t dash = path.find('-', 6);
        if (end != std::string::npos && dash != std::string::npos && dash < end &&
            all_digits(path, 6, dash) && all_digits(path, dash + 1, end))
            return path.substr(end + 1);
    }
    return path;
}

std::string make_base_path(const std::string& url, const std::string& product) {
    std::string base;
    base.reserve(256);
    base += '/';
    std::size_t first = url.find_first_not_of('/');
    if (first != std::string::npos) {
        std::size_t last = url.find_last_not_of('/');
        base.append(url, first, last - first + 1);
        base += '/';
    }
    base += "10.00.0/";
    if (!product.empty()) {
        std::size_t dash = product.find('-');
        base += dash == std::string::npos ? product : product.substr(dash + 1);
        base += '/';
    }
    return base;
}

class downloader_t::impl_t {
public:
    impl_t(update_req_t& req, update_addr_t& addr, boost::function<bool()> cancel,
           http::stat_t* stat, const char* tag)
        : req(req),
          addr(addr),
          tag(tag ? tag : "Repository"),
          stat(stat),
          cancel(cancel),
          client(cancel, stat, this->tag),
          cache(req.server->file_cache()) {
        init();
    }

    void init() {
        const connopts_t& opts = req.connopts;
        client.accept_content("*/*");
        client.user_agent(req.server->user_agent());
        client.server_auth(addr.auth);
        client.use_cache(false);
        client.use_cdn(opts.cdn);
        client.use_proto(opts.proto);
        client.ssl_mode(opts.cert_mode, opts.cert_path.c_str(), opts.revoked_path.c_str());
        client.ssh_mode(opts.ssh_mode, opts.ssh_pubkey.c_str(), opts.ssh_prikey.c_str());
        client.ssh_known_hosts(known_hosts_file(*req.server).c_str());
        proxy_opts_t proxy = req.server->proxy_copy();
        if (proxy.enabled) {
            client.proxy_auth(proxy.user, proxy.password);
            client.proxy_auth_mode(proxy.auth_mode);
            client.use_proxy(proxy.host);
        }
        if (!req.product.empty()) {
            std::size_t dash = req.product.find('-');
            std::string served = dash == std::string::npos ? req.product : req.product.substr(dash + 1);
            if (!valid_product_name(req.product) || !valid_product_name(served))
                throw update_exception_t(result_code::invalid_product,
                                         "invalid product name \"%s\"",
                                         detail::fs::printable(req.product).c_str());
        }
        base = make_base_path(addr.url, req.product);
    }

    void check_for_cancel() {
        if (cancel && cancel())
            throw update_exception_t(result_code::interrupted, "update has been interrupted");
    }

    sh_http_info_t record_for(const std::string& path) {
        std::string key = resource_name(path);
        kern::syncers::xlock_guard_t guard(req.info->lock);
        sh_product_update_info_t product = req.info->find(req.product);
        sh_http_info_t record = product->find(key, req.info->lock);
        record->state = 0;
        // A CDN host of an earlier transfer must not steer this one.
        record->cdn_host.clear();
        return record;
    }

    // One transfer of `path` into `writer` with the error mapping of the
    // service client.
    void transfer(const std::string& path, net_n::http_t::if_writer_t& target, std::uint64_t limit) {
        check_for_cancel();
        addr.url = base + path;
        sh_http_info_t record = record_for(path);
        client.max_size(limit);
        local_writer_t writer(target);
        try {
            client.talk(writer, addr.name, addr.url, record.get(), kern::lstr_t(), kern::lstr_t(),
                        addr.address);
        } catch (const net_n::transfer_cancelled_exception_shell_t&) {
            throw update_exception_t(result_code::interrupted, "update has been interrupted");
        } catch (const exceptions::SSL_exception_shell_t& e) {
            throw update_exception_t(result_code::tls_error,
                                     "Unable to fetch \"%s\" from server \"%s\" because of %s",
                                     addr.url.c_str(), addr.name.c_str(), e.what());
        } catch (const std::exception& e) {
            // Where the body goes failed: an I/O error of this system.
            if (!writer.failure().empty())
                throw update_exception_t(
                    result_code::io_error,
                    "Unable to store \"%s\" fetched from server \"%s\" because of %s",
                    addr.url.c_str(), addr.name.c_str(), writer.failure().c_str());
            throw update_exception_t(result_code::communication_error,
                                     "Unable to fetch \"%s\" from server \"%s\" because of %s",
                                     addr.url.c_str(), addr.name.c_str(), e.what());
        }
        check_for_cancel();
        int status = client.status();
        if (status / 100 != 2) {
            const std::string reason = client.status_reason();
            if (!reason.empty())
                throw update_exception_t(result_code::communication_error, "http status for file \"%s\" is %d (%s)",
                                         addr.url.c_str(), status, reason.c_str());
            throw update_exception_t(result_code::communication_error,
                                     "http status for file \"%s\" is %d", addr.url.c_str(), status);
        }
        std::string cdn;
        {
            kern::syncers::slock_guard_t guard(req.info->lock);
            cdn = record->cdn_host;
        }
        if (!cdn.empty()) {
            TVK_LOG(5, "[%s] Using CDN server \"%s\"", tag, cdn.c_str());
            addr.name = cdn;
            addr.address.clear();
        }
    }

    update_req_t& req;
    update_addr_t& addr;
    const char* tag;
    http::stat_t* stat;
    boost::function<bool()> cancel;
    net_n::http_t client;
    boost::shared_ptr<server::file_cache_t> cache;
    std::string base;

    // What a file writer uses: its digest threads and the head of its
    // body. Transfers take turns on two slots, so that one file can be
    // checked and stored behind the next one's transfer.
    struct slot_t {
        detail::fs::md5_thread_t digest;
        std::vector<char> head;
    };
    slot_t slots[2];
    unsigned turn = 0;  // the slot of the next transfer
    // The file behind: its content, while its job has not been waited for.
    bool behind_open = false;
    std::string behind_md5;
    std::uint64_t behind_size = 0;
    // Last, so that it ends first: its job uses a slot.
    behind_t behind;

    void settle() {
        behind_open = false;
        behind.wait();
    }
    void settle_quietly() {
        behind_open = false;
        behind.wait_quietly();
    }
};

downloader_t::downloader_t(update_req_t& req, update_addr_t& addr, boost::function<bool()> cancel,
                           http::stat_t* stat, const char* tag)
    : impl_(new impl_t(req, addr, cancel, stat, tag)) {}

downloader_t::~downloader_t() = default;

void downloader_t::check_for_cancel() { impl_->check_for_cancel(); }
int downloader_t::last_status() const { return impl_->client.status(); }
const std::string& downloader_t::base_path() const { return impl_->base; }

void downloader_t::get_to_mem(const std::string& path, std::string& out, bool unpack) {
    TVK_CALLSTACK();
    net_n::http_string_writer_t writer;
    impl_->transfer(path, writer, max_unpacked_size);
    if (unpack) {
        std::string unpacked;
        base_n::lzma::decompress(writer.data(), unpacked, max_unpacked_size);
        writer.data().swap(unpacked);
    }
    out.swap(writer.data());
}

void downloader_t::get_to_writer(const std::string& path, net_n::http_t::if_writer_t& writer,
                                 std::uint64_t limit) {
    TVK_CALLSTACK();
    impl_->transfer(path, writer, limit);
}

void downloader_t::get_to_file(const std::string& path, const std::string& dst,
                               const std::string& md5, bool packed, std::uint64_t size) {
    TVK_CALLSTACK();
    get_to_file_behind(path, dst, md5, packed, size, nullptr);
    impl_->settle();
}

void downloader_t::settle() { impl_->settle(); }
void downloader_t::settle_quietly() { impl_->settle_quietly(); }

namespace {

// A received file between its transfer and its check: what the check
// needs, and the guards that remove what a failure leaves.
struct received_file_t {
    received_file_t(const std::string& download, const std::string& dst)
        : download_guard(download), dst_guard(dst, false) {}
    scoped_remove_path_t download_guard;
    scoped_remove_path_t dst_guard;
    std::string request;  // the url, for messages
    std::string server;
    // Last, so that it ends first: its threads may still be writing.
    std::unique_ptr<digesting_file_writer_t> writer;
};

}  // namespace

void downloader_t::get_to_file_behind(const std::string& path, const std::string& dst,
                                      const std::string& md5, bool packed, std::uint64_t size,
                                      std::function<void()> done) {
    TVK_CALLSTACK();
    impl_t& impl = *impl_;
    // A failure of the file behind ends the fetches here; the same content
    // behind is waited for, so that it is linked from the cache.
    if (impl.behind_open && (impl.behind.failed() || (impl.behind_size == size &&
                                                      kern::lstr_t(impl.behind_md5).ic_eq(md5))))
        impl.settle();
    server::file_cache_t& cache = *impl.cache;
    // The cached copy was checked when this run stored it: its digest
    // carries over to the new link. Without a cached copy there is nothing
    // to link, and the look at it is the only one.
    struct stat cached;
    if (::stat(cache.make_name(md5, size).c_str(), &cached) == 0) {
        if (cache.link(dst, md5, size, false)) {
            if (known_digests::enabled()) known_digests::carried(cached, dst);
            if (done) done();
            return;
        }
    } else {
        // A directory that cannot be made fails the writer's open.
        std::string error;
        detail::fs::create_parent_directories(dst, 0755, error);
    }
    // dst is always a new file: whatever had its name goes first, so that
    // nothing is written through a hard link shared with a revision or the
    // cache. A plain body is received in place; a packed one in the cache's
    // download file, unpacked into dst.
    ::unlink(dst.c_str());
    const std::string download = packed ? cache.download_path(md5, size) : dst;

    // What a failed transfer or check wrote is left nowhere.
    auto file = std::make_shared<received_file_t>(download, dst);
    impl_t::slot_t& slot = impl.slots[impl.turn];
    file->writer.reset(new digesting_file_writer_t(download, slot.digest, slot.head));
    file->server = impl.addr.name;
    try {
        // A body well beyond the listed size is cut off: the listed size
        // comes from the signed state.
        impl.transfer(path, *file->writer, size + size / 2 + (1u << 20));
    } catch (...) {
        // The file behind came first: its failure is the one to report.
        impl.settle();
        throw;
    }
    file->request = impl.addr.url;
    impl.turn ^= 1;
    // One file at a time behind the transfers.
    impl.settle();
    impl.behind_open = true;
    impl.behind_md5 = md5;
    impl.behind_size = size;
    impl.behind.post([file, dst, md5, packed, size, done, &cache] {
        TVK_CALLSTACK();
        try {
            file->writer->complete();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            throw update_exception_t(result_code::io_error,
                                     "Unable to store \"%s\" fetched from server \"%s\" because of %s",
                                     file->request.c_str(), file->server.c_str(), e.what());
        }
        std::string got_md5 = file->writer->hex_digest();
        const std::uint64_t received = file->writer->size();
        file->writer.reset();
        file->dst_guard.arm();

        std::uint64_t got_size = 0;
        if (packed) {
            // Unpacking stops past the listed size, so a hostile stream
            // cannot fill the disk.
            md5_t digest;
            try {
                got_size = base_n::lzma::unpack(file->download_guard.get(), dst, 0644, size, &digest);
            } catch (const exceptions::util_exception_shell_t& e) {
                throw update_exception_t(result_code::io_error,
                                         "Unable to unpack downloaded file \"%s\" because of %s",
                                         file->request.c_str(), e.what());
            }
            got_md5 = digest.hex_digest();
        } else {
            got_size = received;
            file->download_guard.disarm();
        }
        check_size_and_md5("Downloaded", file->request, got_size, got_md5, size, md5);
        cache.store(dst, got_md5, size);
        known_digests::remember(dst, lower_string_uc(got_md5), size);
        if (done) done();
        file->dst_guard.disarm();
    });
}

void check_size_and_md5(const char* kind, const std::string& name, std::uint64_t size,
                        const std::string& md5, std::uint64_t listed_size,
                        const std::string& listed_md5) {
    if (size != listed_size)
        throw update_exception_t(result_code::io_error, "%s file \"%s\" has incorrect size", kind,
                                 name.c_str());
    if (!kern::lstr_t(md5).ic_eq(listed_md5))
        throw update_exception_t(result_code::io_error, "%s file \"%s\" has incorrect checksum",
                                 kind, name.c_str());
}

}  // namespace utils
}  // namespace repository
}  // namespace server
