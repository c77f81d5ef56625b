// MD5 of a stream, on the caller's thread or on a thread of its own.
#include "app/detail/repository-fs.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net2/exceptions.hpp"
#include "platform/tvkutil/hash.hpp"

namespace server {
namespace repository {
namespace detail {
namespace fs {

md5_stream_t::md5_stream_t() : md5_(new md5_t) {}

md5_stream_t::~md5_stream_t() = default;

void md5_stream_t::update(const void* data, std::size_t size) { md5_->update(data, size); }

std::string md5_stream_t::hex_digest() {
    md5_->finalize();
    return md5_->hex_digest();
}

struct md5_thread_t::impl_t {
    struct job_t {
        std::size_t chunk;
        std::size_t used;    // bytes there to hash
        std::size_t hashed;  // bytes hashed
        bool closed;
    };

    std::mutex lock;
    // Each side is woken only while it waits: most hand-overs then cost no
    // system call.
    std::condition_variable work;  // the hashing thread waits on it
    std::condition_variable room;  // the caller waits on it
    bool worker_waits = false;
    bool caller_waits = false;
    std::vector<std::vector<char>> chunks;
    std::deque<std::size_t> free_chunks;
    std::deque<job_t> jobs;  // in stream order; the last may be filling
    bool busy = false;       // the thread is hashing outside the lock
    bool stop = false;
    std::unique_ptr<md5_stream_t> md5{new md5_stream_t};
    std::thread worker;

    impl_t() : chunks(depth) {
        for (std::size_t i = 0; i < depth; ++i) free_chunks.push_back(i);
    }

    bool work_waits() const {
        return !jobs.empty() && (jobs.front().hashed < jobs.front().used || jobs.front().closed);
    }

    void run() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (!stop && !work_waits()) {
                worker_waits = true;
                work.wait(guard, [this] { return stop || work_waits(); });
                worker_waits = false;
            }
            if (stop) return;
            job_t& job = jobs.front();
            if (job.hashed < job.used) {
                const char* from = chunks[job.chunk].data() + job.hashed;
                const std::size_t n = job.used - job.hashed;
                busy = true;
                guard.unlock();
                md5->update(from, n);
                guard.lock();
                busy = false;
                job.hashed += n;
            } else {
                free_chunks.push_back(job.chunk);
                jobs.pop_front();
            }
            if (caller_waits) room.notify_all();
        }
    }

    // Hands new work to the thread (called with the lock held).
    void wake_worker() {
        if (worker_waits) work.notify_one();
    }

    // Waits on the thread until `ready` holds (called with the lock held).
    template <class Ready>
    void await(std::unique_lock<std::mutex>& guard, Ready ready) {
        while (!ready()) {
            caller_waits = true;
            room.wait(guard);
            caller_waits = false;
        }
    }

    // Waits until nothing is left to hash and the thread is out of md5.
    void drain(std::unique_lock<std::mutex>& guard) {
        await(guard, [this] { return !busy && (jobs.empty() || (!work_waits() && !jobs.front().closed)); });
    }
};

md5_thread_t::md5_thread_t() : impl_(new impl_t) {}

md5_thread_t::~md5_thread_t() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->stop = true;
        impl_->work.notify_all();
    }
    if (impl_->worker.joinable()) impl_->worker.join();
}

char* md5_thread_t::buffer() {
    impl_t& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock);
    m.await(guard, [&m] { return !m.free_chunks.empty(); });
    const std::size_t chunk = m.free_chunks.front();
    m.free_chunks.pop_front();
    m.jobs.push_back(impl_t::job_t{chunk, 0, 0, false});
    if (!m.worker.joinable()) m.worker = std::thread([&m] { m.run(); });
    std::vector<char>& bytes = m.chunks[chunk];
    if (bytes.empty()) bytes.resize(chunk_size);
    return bytes.data();
}

void md5_thread_t::filled(std::size_t used) {
    impl_t& m = *impl_;
    std::lock_guard<std::mutex> guard(m.lock);
    m.jobs.back().used = used;
    m.wake_worker();
}

void md5_thread_t::hash(std::size_t used) {
    impl_t& m = *impl_;
    std::lock_guard<std::mutex> guard(m.lock);
    m.jobs.back().used = used;
    m.jobs.back().closed = true;
    m.wake_worker();
}

void md5_thread_t::update_here(const char* data, std::size_t size) {
    impl_t& m = *impl_;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        if (!m.jobs.empty() || m.busy)
            TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "digest updated here while chunks wait");
    }
    // Without chunks the thread does not touch the digest.
    m.md5->update(data, size);
}

std::string md5_thread_t::hex_digest() {
    impl_t& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock);
    m.drain(guard);
    std::string digest = m.md5->hex_digest();
    m.md5.reset(new md5_stream_t);
    return digest;
}

void md5_thread_t::reset() {
    impl_t& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock);
    // The thread may be inside md5 on the first chunk: wait for it first.
    m.await(guard, [&m] { return !m.busy; });
    for (const impl_t::job_t& job : m.jobs) m.free_chunks.push_back(job.chunk);
    m.jobs.clear();
    m.md5.reset(new md5_stream_t);
}

}  // namespace fs
}  // namespace detail
}  // namespace repository
}  // namespace server
