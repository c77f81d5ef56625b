// MD5 of a stream, on the caller's thread or on a thread of its own.
#include "app/detail/repository-fs.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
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
        bool sunk;  // went to the sink (or there is none)
        bool hash_done() const { return closed && hashed == used; }
    };

    std::mutex lock;
    // Each side is woken only while it waits: most hand-overs then cost no
    // system call. Hashing and the sink each have a thread, so that a chunk
    // is written while the next is hashed.
    std::condition_variable work;       // the hashing thread waits on it
    std::condition_variable sink_work;  // the sink's thread waits on it
    std::condition_variable room;       // the caller waits on it
    bool worker_waits = false;
    bool sinker_waits = false;
    bool caller_waits = false;
    // What the caller waits for, while it waits: the threads wake it only
    // once that holds, not at every step.
    const std::function<bool()>* caller_ready = nullptr;
    std::size_t to_sink_count = 0;  // closed chunks not yet sunk
    std::vector<std::vector<char>> chunks;
    std::deque<std::size_t> free_chunks;
    std::deque<job_t> jobs;  // in stream order; the last may be filling
    bool busy = false;       // the hashing thread is outside the lock
    bool sinking = false;    // the sink's thread is outside the lock
    bool stop = false;
    std::unique_ptr<md5_stream_t> md5{new md5_stream_t};
    std::function<void(const char*, std::size_t)> sink;
    std::exception_ptr failure;  // what the sink threw; the stream ended there
    std::thread worker;
    std::thread sinker;

    impl_t() : chunks(depth) {
        for (std::size_t i = 0; i < depth; ++i) free_chunks.push_back(i);
    }

    // The first job that still has bytes to hash or is not closed; null
    // when every job is hashed.
    job_t* to_hash() {
        for (job_t& job : jobs)
            if (!job.hash_done()) return job.hashed < job.used ? &job : nullptr;
        return nullptr;
    }
    // The first closed job that is not sunk; null when there is none.
    job_t* to_sink() {
        for (job_t& job : jobs)
            if (!job.sunk) return job.closed ? &job : nullptr;
        return nullptr;
    }

    // Gives back the chunks at the front that are hashed and sunk.
    void retire() {
        while (!jobs.empty() && jobs.front().hash_done() && jobs.front().sunk) {
            free_chunks.push_back(jobs.front().chunk);
            jobs.pop_front();
        }
        if (caller_waits && (*caller_ready)()) room.notify_one();
    }

    void run() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (!stop && !to_hash()) {
                worker_waits = true;
                work.wait(guard, [this] { return stop || to_hash(); });
                worker_waits = false;
            }
            if (stop) return;
            job_t& job = *to_hash();
            const char* from = chunks[job.chunk].data() + job.hashed;
            const std::size_t n = job.used - job.hashed;
            // After a failed sink nothing counts: the bytes are skipped.
            if (!failure) {
                busy = true;
                guard.unlock();
                md5->update(from, n);
                guard.lock();
                busy = false;
            }
            job.hashed += n;
            retire();
        }
    }

    void run_sink() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (!stop && !to_sink()) {
                sinker_waits = true;
                sink_work.wait(guard, [this] { return stop || to_sink(); });
                sinker_waits = false;
            }
            if (stop) return;
            job_t& job = *to_sink();
            if (!failure) {
                sinking = true;
                guard.unlock();
                std::exception_ptr failed;
                try {
                    sink(chunks[job.chunk].data(), job.used);
                } catch (...) {
                    failed = std::current_exception();
                }
                guard.lock();
                sinking = false;
                failure = failed;
            }
            job.sunk = true;
            --to_sink_count;
            retire();
        }
    }

    // Hands new work to the threads (called with the lock held). The sink's
    // thread is woken for a few chunks at a time, or when the caller is to
    // wait on it.
    void wake_worker(bool closed) {
        if (worker_waits) work.notify_one();
        if (closed && sink) ++to_sink_count;
        if (closed && to_sink_count >= sink_batch) wake_sinker();
    }
    void wake_sinker() {
        if (sinker_waits && to_sink_count > 0) sink_work.notify_one();
    }
    static constexpr std::size_t sink_batch = 4;

    // Waits on the threads until `ready` holds (called with the lock held).
    template <class Ready>
    void await(std::unique_lock<std::mutex>& guard, Ready ready) {
        if (ready()) return;
        const std::function<bool()> holds(ready);
        caller_ready = &holds;
        wake_sinker();
        while (!ready()) {
            caller_waits = true;
            room.wait(guard);
            caller_waits = false;
        }
        caller_ready = nullptr;
    }

    // Waits until nothing is left to hash or sink and both threads are out
    // of their work: at most the chunk being filled is left, hashed so far.
    void drain(std::unique_lock<std::mutex>& guard) {
        await(guard, [this] {
            return !busy && !sinking &&
                   (jobs.empty() ||
                    (jobs.size() == 1 && !jobs.front().closed && jobs.front().hashed == jobs.front().used));
        });
    }

    // Throws what the sink threw (called with the lock held).
    void check() const {
        if (failure) std::rethrow_exception(failure);
    }
};

md5_thread_t::md5_thread_t() : impl_(new impl_t) {}

md5_thread_t::~md5_thread_t() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->stop = true;
        impl_->work.notify_all();
        impl_->sink_work.notify_all();
    }
    if (impl_->worker.joinable()) impl_->worker.join();
    if (impl_->sinker.joinable()) impl_->sinker.join();
}

char* md5_thread_t::buffer() {
    impl_t& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock);
    // A caller that outruns the hashing waits for a quarter of the chunks,
    // not one: the thread then wakes it once for many chunks.
    if (m.free_chunks.empty())
        m.await(guard, [&m] { return m.free_chunks.size() >= depth / 4 || m.failure; });
    m.check();
    const std::size_t chunk = m.free_chunks.front();
    m.free_chunks.pop_front();
    m.jobs.push_back(impl_t::job_t{chunk, 0, 0, false, !m.sink});
    if (!m.worker.joinable()) m.worker = std::thread([&m] { m.run(); });
    if (m.sink && !m.sinker.joinable()) m.sinker = std::thread([&m] { m.run_sink(); });
    std::vector<char>& bytes = m.chunks[chunk];
    if (bytes.empty()) bytes.resize(chunk_size);
    return bytes.data();
}

void md5_thread_t::filled(std::size_t used) {
    impl_t& m = *impl_;
    std::lock_guard<std::mutex> guard(m.lock);
    m.check();
    m.jobs.back().used = used;
    m.wake_worker(false);
}

void md5_thread_t::hash(std::size_t used) {
    impl_t& m = *impl_;
    std::lock_guard<std::mutex> guard(m.lock);
    m.check();
    m.jobs.back().used = used;
    m.jobs.back().closed = true;
    m.wake_worker(true);
    // The thread may have hashed all of it already: then nothing would
    // give the chunk back.
    m.retire();
}

void md5_thread_t::sink(std::function<void(const char*, std::size_t)> to) {
    impl_t& m = *impl_;
    std::lock_guard<std::mutex> guard(m.lock);
    if (!m.jobs.empty() || m.busy || m.sinking)
        TVK_THROW_PLAIN(exceptions::BUG_exception_shell_t, "digest sink changed while chunks wait");
    m.sink = std::move(to);
}

void md5_thread_t::wait() {
    impl_t& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock);
    m.drain(guard);
    m.check();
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
    m.check();
    std::string digest = m.md5->hex_digest();
    m.md5.reset(new md5_stream_t);
    return digest;
}

void md5_thread_t::reset() {
    impl_t& m = *impl_;
    std::unique_lock<std::mutex> guard(m.lock);
    // The threads may be inside md5 or the sink: wait for them first.
    m.await(guard, [&m] { return !m.busy && !m.sinking; });
    for (const impl_t::job_t& job : m.jobs) m.free_chunks.push_back(job.chunk);
    m.jobs.clear();
    m.to_sink_count = 0;
    m.failure = nullptr;
    m.md5.reset(new md5_stream_t);
}

}  // namespace fs
}  // namespace detail
}  // namespace repository
}  // namespace server
