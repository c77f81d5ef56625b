// The process-wide content cache of the repository.
#include "app/repository-cache.hpp"

#include <cstring>
#include <limits>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "app/detail/repository-fs.hpp"
#include "app/repository-entry.hpp"
#include "net2/request_queue.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace server {
namespace repository {

namespace {

// Keeps one record per distinct file content, keyed by size and MD5, with a count of the entries
// that refer to it and, once loaded, the bytes themselves. add_ref and release move the count;
// get_file and cache_file hand out requests that read the held bytes in place. Content leaves when
// its last reference goes or when a sweep finds it unused for the time limit, while requests
// already handed out keep their own share of it. Records and byte counters share one lock, so the
// helpers that change them run with it held.
constexpr int content_ttl = 90;  // seconds

timestamp_t system_clock() { return kern::timers::system(); }

std::string address_text(const void* p) {
    std::string out;
    return add_number_to_string(out, p);
}

// Holds the cache's lock for a scope. Loads build entries on every core
// and each takes the lock for a short look-up in the records; sleeping in
// the kernel for it, and being woken, costs far more than that hold, so a
// taker tries for a short while before it waits.
class brief_guard_t {
public:
    explicit brief_guard_t(kern::syncers::critical_section_t& lock) : lock_(lock) {
        for (int tries = 0; tries < 256; ++tries) {
            // On success the constructor returns with the lock held; after 256 failed tries it
            // falls through to the blocking lock, so the destructor has exactly one unlock to do
            // either way.
            if (lock_.try_lock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        lock_.lock();
    }
    ~brief_guard_t() { lock_.unlock(); }
    // A copy would unlock the same lock a second time.
    brief_guard_t(const brief_guard_t&) = delete;
    brief_guard_t& operator=(const brief_guard_t&) = delete;

private:
    kern::syncers::critical_section_t& lock_;
};

// Created when the program loads, released at exit.
const boost::shared_ptr<file_cache_t> the_cache = boost::make_shared<file_cache_t>();

}  // namespace

// ---- content ---------------------------------------------------------------

file_cache_t::content_t::content_t(const std::string& file)
    : content_t(detail::fs::reader().read_all(file), file) {}

file_cache_t::content_t::content_t(std::string bytes, const std::string& file)
    : data(std::move(bytes)) {
    // The path serves the debug log alone and stays empty otherwise.
    if (debug::CACHE) {
        path = file;
        TVK_LOG(5, "[RepoCache] %s: created content \"%s\"", address_text(this).c_str(), path.c_str());
    }
}

file_cache_t::content_t::~content_t() {
    if (debug::CACHE)
        TVK_LOG(5, "[RepoCache] %s: destroyed content \"%s\"", address_text(this).c_str(), path.c_str());
}

// Loaded content counts in both `loaded` and `used`, and each request adds its bytes to `used` on
// top. The counters belong to the cache, so a holder must be created and destroyed under the
// cache's lock and must not outlive the cache.
file_cache_t::cache_req_t::cache_req_t(const sh_content_t& content, kern::cache::stat_t& stat)
    : content(content), stat(&stat) {
    std::uint64_t size = content->data.size();
    stat.loaded += size;
    stat.used += size;
    stat.calculate_statistics();
}

file_cache_t::cache_req_t::~cache_req_t() {
    std::uint64_t size = content->data.size();
    stat->loaded -= size;
    stat->used -= size;
    stat->calculate_statistics();
}

// ---- records ---------------------------------------------------------------

bool file_cache_t::cache_data_t::operator<(const cache_data_t& other) const {
    // Location and name take no part in the order: two files with equal size and MD5 share one
    // record, which keeps the location and name of the entry that created it.
    if (size != other.size)
        return size < other.size;
    // MD5 texts hold no zero byte, so this orders as strcmp does.
    return md5.compare(other.md5) < 0;
}

void file_cache_t::cache_data_t::set_last_used(timestamp_t now) const {
    // Time only moves forward here, so a record that keep_cached_data has set to the largest time
    // stays there when it is used again.
    if (now.ticks() > last_used.ticks())
        last_used = now;
}

// ---- the cache ---------------------------------------------------------------

file_cache_t::file_cache_t() : clock_(&system_clock) {}

file_cache_t::~file_cache_t() = default;

const boost::shared_ptr<file_cache_t>& file_cache_t::instance() { return the_cache; }

int file_cache_t::ttl_seconds() { return content_ttl; }

void file_cache_t::set_clock(const clock_t& clock) {
    kern::syncers::cs_guard_t guard(lock);
    // An empty clock brings the system clock back.
    clock_ = clock ? clock : clock_t(&system_clock);
}

timestamp_t file_cache_t::now() const { return clock_(); }

file_cache_t::cache_data_t file_cache_t::make_key(const entry_t& entry) const {
    cache_data_t key;
    key.md5 = entry.md5;
    key.size = entry.size;
    key.refs = 1;
    key.location = entry.location();
    key.name = entry.name();
    return key;
}

namespace {
// One per thread, so loads running in parallel gather their keys without a lock.
thread_local file_cache_t::batch_t* open_batch = nullptr;
}  // namespace

// Batches nest: each remembers the one it covers, so they must end in reverse order on the thread
// that opened them.
file_cache_t::batch_t::batch_t() : outer_(open_batch) { open_batch = this; }

file_cache_t::batch_t::~batch_t() {
    open_batch = outer_;
    // The gathered keys reach the records here, under a single taking of the lock; until then the
    // references are not counted. A batch that gathered nothing has no cache and does nothing.
    if (cache_)
        cache_->add_refs(keys_);
}

void file_cache_t::add_ref(const entry_t& entry) {
    batch_t* batch = open_batch;
    // The first cache to add a reference claims the batch; a reference for any other cache is
    // entered at once.
    if (batch && (!batch->cache_ || batch->cache_ == this)) {
        batch->cache_ = this;
        batch->keys_.push_back(make_key(entry));
        return;
    }
    std::vector<cache_data_t> one(1, make_key(entry));
    add_refs(one);
}

void file_cache_t::add_refs(std::vector<cache_data_t>& keys) {
    brief_guard_t guard(lock);
    const timestamp_t time = now();
    for (cache_data_t& key : keys) {
        key.last_used = time;
        // lower_bound finds either the equal record or the place to insert, so one search serves
        // both cases. If a batch holds the same key twice, the first inserts a record with the
        // count 1 that make_key set and the second raises it to 2.
        auto it = records.lower_bound(key);
        if (it == records.end() || key < *it) {
            records.emplace_hint(it, std::move(key));
            continue;
        }
        // Only the reference count and the time change; neither is part of
        // the key.
        ++const_cast<cache_data_t&>(*it).refs;
        it->set_last_used(time);
    }
}

void file_cache_t::release(const entry_t& entry) {
    cache_data_t key = make_key(entry);
    boost::shared_ptr<cache_req_t> dropped;
    brief_guard_t guard(lock);
    auto it = records.find(key);
    if (it == records.end())
        return;
    cache_data_t& record = const_cast<cache_data_t&>(*it);
    if (--record.refs < 1) {
        // The holder is taken out before the erase, because `record` refers into the set and is
        // gone afterwards. With a count of 2 the release only leaves 1 and the content stays
        // loaded.
        dropped.swap(record.req);
        records.erase(it);
        dropped.reset();  // counters change under the lock
    }
}

// Returns null when there is no record, when its content is not loaded or when the offset is at or
// past the end. A probe leaves lookups, hits and the time of last use alone, yet the request it
// gets still counts in `used`.
net2::sh_request_queue file_cache_t::get_file(const entry_t& entry, bool probe,
                                              unsigned long long offset) {
    cache_data_t key = make_key(entry);
    kern::syncers::cs_guard_t guard(lock);
    if (!probe)
        ++stat.lookups;
    auto it = records.find(key);
    if (it == records.end())
        return net2::sh_request_queue();
    if (!probe) {
        it->set_last_used(now());
        ++stat.hits;
    }
    return clone_request(it->req.get(), offset);
}

net2::sh_request_queue file_cache_t::cache_file(const entry_t& entry, const sh_content_t& content,
                                                unsigned long long offset) {
    cache_data_t key = make_key(entry);
    kern::syncers::cs_guard_t guard(lock);
    auto it = records.find(key);
    // Content is held only for a file that some entry refers to; without a record nothing is
    // stored.
    if (it == records.end())
        return net2::sh_request_queue();
    cache_data_t& record = const_cast<cache_data_t&>(*it);
    // The first content stored wins: a later caller's copy is ignored and its request reads the
    // bytes already held.
    if (!record.req)
        record.req = boost::make_shared<cache_req_t>(content, stat);
    return clone_request(record.req.get(), offset);
}

net2::sh_request_queue file_cache_t::clone_request(cache_req_t* holder, unsigned long long offset) {
    if (!holder)
        return net2::sh_request_queue();
    const std::uint64_t size = holder->content->data.size();
    // Offset 0 is let through even for empty content, which gives a request of zero bytes. For 100
    // bytes, offset 40 counts 60 in `used` and offset 100 yields null.
    if (offset != 0 && offset >= size)
        return net2::sh_request_queue();
    const std::uint64_t bytes = size - offset;
    stat.used += bytes;
    stat.calculate_statistics();

    // The callback carries the same byte count that was just added, so drop_stat takes off exactly
    // that, and it keeps the cache alive until the request ends.
    net2::request_queue::request::callback_t callback =
        boost::bind(&file_cache_t::drop_stat, shared_from_this(), bytes, boost::placeholders::_1);
    // The string shares the content's ownership: the request keeps the
    // content alive and reads its bytes in place.
    boost::shared_ptr<const std::string> text(holder->content, &holder->content->data);
    net2::request_queue queue =
        offset == 0 ? net2::request_queue::request::create_sptr(text, callback)
                    : net2::request_queue::request::create_sptr(text, static_cast<std::size_t>(offset),
                                                                callback);
    net2::sh_request_queue out(new net2::request_queue());
    *out = queue;
    return out;
}

void file_cache_t::drop_stat(unsigned long long bytes, bool) {
    kern::syncers::cs_guard_t guard(lock);
    stat.used -= bytes;
    stat.calculate_statistics();
}

void file_cache_t::clear_all() {
    std::set<cache_data_t> old;
    kern::syncers::cs_guard_t guard(lock);
    // The records go first, so that their loaded bytes leave the byte
    // counters before the rest is reset; the bytes of requests still
    // outstanding stay counted in `used` until those requests end.
    old.swap(records);
    old.clear();
    // Read after the records are gone: with 100 bytes loaded and 60 in requests, `used` falls from
    // 160 to 60. Restoring the 60 lets the later drop_stat calls bring it to 0 rather than below.
    std::uint64_t used = stat.used;
    stat.reset();
    stat.used = used;
}

void file_cache_t::clear_cached_data(bool all) {
    const timestamp_t current = now();
    const timestamp_t limit =
        all ? timestamp_t(std::numeric_limits<std::int64_t>::max())
            : current - timegap_t(content_ttl, timegap_t::unit_s);
    if (all)
        TVK_LOG(5, "[RepoCache] Clearing all loaded files ignoring TTL");
    else
        TVK_LOG(11, "[RepoCache] Clearing loaded files used before %s", limit.toReadableString().c_str());

    unsigned long long files = 0;
    unsigned long long bytes = 0;
    {
        kern::syncers::cs_guard_t guard(lock);
        for (const cache_data_t& r : records) {
            // A record used exactly at the limit is dropped: at second 1000 the limit is 910, so
            // 910 goes and 911 stays. With `all` the limit is the largest time, which also catches
            // records marked by keep_cached_data.
            if (!r.req || r.last_used.ticks() > limit.ticks())
                continue;
            cache_data_t& record = const_cast<cache_data_t&>(r);
            const unsigned long long size = record.req->content->data.size();
            ++files;
            bytes += size;
            if (debug::ENTRIES)
                TVK_LOG(12, "[RepoCache] Entry %s:%llu of %llu bytes dropped (used %s, limit %s, now %s)",
                        record.md5.c_str(), static_cast<unsigned long long>(record.size), size,
                        record.last_used.to_string().c_str(), limit.to_string().c_str(),
                        current.to_string().c_str());
            // Only the content goes; the record and its count stay, so cache_file can fill it
            // again. The holder's destructor changes the counters, hence the lock.
            record.req.reset();
        }
    }
    TVK_LOG(10, "[RepoCache] Total %llu byte%s in %llu file%s dropped", bytes, detail::plural(bytes), files,
            detail::plural(files));
}

void file_cache_t::keep_cached_data() {
    TVK_LOG(3, "[RepoCache] Keep all loaded files ignoring TTL");
    kern::syncers::cs_guard_t guard(lock);
    for (const cache_data_t& r : records) {
        // Records without content are marked too, so what is loaded into them later also survives
        // the timed sweep. Records added afterwards are not covered.
        r.last_used = timestamp_t(std::numeric_limits<std::int64_t>::max());
        if (debug::ENTRIES) {
            std::string path = detail::fs::join(r.location ? *r.location : std::string(),
                                                r.name ? *r.name : std::string());
            TVK_LOG(12, "[RepoCache] Keep in memory forever \"%s\"", path.c_str());
        }
    }
}

// The function runs with the lock held, so it must be brief and must not wait for a thread that
// needs the cache.
void file_cache_t::enum_entries(const enum_fn_t& fn) {
    kern::syncers::cs_guard_t guard(lock);
    for (const cache_data_t& r : records)
        fn(r.md5, r.size, static_cast<bool>(r.req), r.refs, r.last_used, r.location, r.name);
}

void file_cache_t::get_stat(kern::cache::stat_t& out) {
    kern::syncers::cs_guard_t guard(lock);
    out = stat;
}

}  // namespace repository
}  // namespace server
