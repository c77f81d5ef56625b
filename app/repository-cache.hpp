#pragma once
// server::repository::file_cache_t: the process-wide content cache of the
// repository.
//
// One record per distinct content (size, MD5 text) that a live entry refers
// to, so equal files of different revisions and products share one record
// and one copy in memory. Entries register in their constructor (add_ref)
// and unregister in their destructor (release); a record lives while some
// entry refers to it. A content is loaded on first demand (entry_t::get_file
// reads the file, outside the cache's lock, and hands it to cache_file) and
// handed out as net2::sh_request_queue objects over the cached bytes,
// without copying them. Loaded contents unused for the time-to-live (90 s)
// are dropped when clear_cached_data(false) is asked for; nothing runs on a
// timer.
//
// There is exactly one cache in a process (instance()). Every operation
// takes the cache's lock for the part that touches the records or the
// counters; the lock is never held while a file is read. drop_stat runs on
// whatever thread destroys a handed-out request.
//
// Counters (kern::cache::stat_t, in order): peak_loaded, peak_used, loaded
// (bytes of loaded contents), used (loaded plus the bytes of outstanding
// requests), changes, lookups and hits (non-probe get_file only).
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "app/repository-utils.hpp"
#include "platform/export.hpp"
#include "platform/tvkcore/runtime.hpp"
#include "platform/tvkcore/syncers.hpp"
#include "platform/tvkcore/time.hpp"

class file_t;
namespace net2 {
struct sh_request_queue;
}

namespace server {
namespace repository {

class entry_t;

class TVK_EXPORT file_cache_t : public boost::enable_shared_from_this<file_cache_t> {
public:
    // One loaded file content. `data` is the first member, so a pointer to
    // the content can serve as a pointer to its bytes.
    struct TVK_EXPORT content_t {
        // Reads the whole file at `path`; throws when it cannot be read.
        explicit content_t(const std::string& path);
        // Takes bytes already read.
        content_t(std::string bytes, const std::string& path);
        ~content_t();
        content_t(const content_t&) = delete;
        content_t& operator=(const content_t&) = delete;
        std::string data;
        std::string path;
    };
    typedef boost::shared_ptr<content_t> sh_content_t;

    struct TVK_EXPORT cache_req_t {
        cache_req_t(const sh_content_t& content, kern::cache::stat_t& stat);
        ~cache_req_t();
        cache_req_t(const cache_req_t&) = delete;
        cache_req_t& operator=(const cache_req_t&) = delete;
        sh_content_t content;
        kern::cache::stat_t* stat;
    };

    struct TVK_EXPORT cache_data_t {
        std::string md5;
        std::uint64_t size = 0;
        boost::shared_ptr<cache_req_t> req;
        std::int32_t refs = 1;
        mutable timestamp_t last_used;
        sh_str_t location;
        sh_str_t name;

        bool operator<(const cache_data_t& other) const;
        // Raises last_used to `now`; the time never moves back.
        void set_last_used(timestamp_t now) const;
    };

    typedef std::function<void(const std::string& md5, unsigned long long size, bool loaded,
                               int refs, timestamp_t last_used, sh_str_t location, sh_str_t name)>
        enum_fn_t;
    // The clock the cache reads for last use and ageing (tests replace it).
    typedef boost::function<timestamp_t()> clock_t;

    file_cache_t();
    ~file_cache_t();
    file_cache_t(const file_cache_t&) = delete;
    file_cache_t& operator=(const file_cache_t&) = delete;

    // The process-wide cache.
    static const boost::shared_ptr<file_cache_t>& instance();

    void add_ref(const entry_t& entry);
    void release(const entry_t& entry);

    // While a batch is open on a thread, the add_ref calls of that thread
    // are gathered and made under one hold of the lock when it closes: a
    // load builds groups of entries on every core, and one lock per entry
    // has the threads queue for it. An entry of the batch must live until
    // the batch closes.
    class TVK_EXPORT batch_t {
    public:
        batch_t();
        ~batch_t();
        batch_t(const batch_t&) = delete;
        batch_t& operator=(const batch_t&) = delete;

    private:
        friend class file_cache_t;
        file_cache_t* cache_ = nullptr;  // the cache of the keys gathered
        std::vector<cache_data_t> keys_;
        batch_t* outer_;
    };
    // The loaded content of the entry from `offset` on, or an empty pointer
    // (no record, nothing loaded, or a non-zero offset at or past the end).
    net2::sh_request_queue get_file(const entry_t& entry, bool probe, unsigned long long offset);
    // Stores freshly loaded content for the entry's record (the first stored
    // content wins) and hands it out from `offset`; empty without a record.
    net2::sh_request_queue cache_file(const entry_t& entry, const sh_content_t& content,
                                      unsigned long long offset);
    void drop_stat(unsigned long long bytes, bool completed);
    // Resets the counters and removes every record.
    void clear_all();
    // Drops loaded contents last used before now - TTL, or all of them.
    void clear_cached_data(bool all);
    // Keeps every current record's content past any time-to-live.
    void keep_cached_data();
    // Calls `fn` once per record, in key order, with the lock held.
    void enum_entries(const enum_fn_t& fn);
    void get_stat(kern::cache::stat_t& out);

    // The time-to-live of unused loaded content, in seconds (90).
    static int ttl_seconds();
    void set_clock(const clock_t& clock);

private:
    void add_refs(std::vector<cache_data_t>& keys);
    net2::sh_request_queue clone_request(cache_req_t* holder, unsigned long long offset);
    cache_data_t make_key(const entry_t& entry) const;
    timestamp_t now() const;

    kern::syncers::critical_section_t lock;
    std::set<cache_data_t> records;
    kern::cache::stat_t stat;
    clock_t clock_;
};

}  // namespace repository
}  // namespace server
